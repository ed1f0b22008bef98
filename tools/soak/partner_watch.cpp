/*
 * Runs the partner endpoint the service uploads to and turns what it recorded into ledger entries
 * and tallies. PollLocked() does the reading; it is called by the watcher thread, on request
 * through Poll(), and before an endpoint is given up, so its last uploads still count. The answer
 * mode is kept here as well as in the endpoint, so a restarted endpoint takes it over. Start()
 * must come first, as it settles the port that Return() uses again.
 */
#include "tools/soak/partner_watch.h"

#include <utility>

#include "vesklib/json/value.h"

namespace lumetra::soak {

PartnerWatch::PartnerWatch(std::string token, EventLedger& ledger) : token_(std::move(token)), ledger_(ledger) {}

PartnerWatch::~PartnerWatch() { Stop(); }

// Caller holds mu_. The first call passes port 0 and stores the port the endpoint reports; later
// calls pass that port again, so the address the service was given stays valid. seen_seq_ belongs
// to one endpoint, hence its reset here.
vesk::Status PartnerWatch::StartEndpointLocked() {
  partner::PartnerEndpointOptions o;
  o.port = port_;
  o.token = token_;
  o.status = status_;
  o.delay = delay_;
  // Any path: the partner id changes with every reconfiguration.
  auto ep = std::make_unique<partner::PartnerEndpoint>(std::move(o));
  auto port = ep->Start();
  if (!port) return port.error();
  port_ = *port;
  endpoint_ = std::move(ep);
  seen_seq_ = 0;
  return {};
}

vesk::Status PartnerWatch::Start() {
  {
    std::lock_guard lock(mu_);
    if (auto st = StartEndpointLocked(); !st.ok()) return st;
  }
  watcher_ = std::thread([this] {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Poll();
    }
  });
  return {};
}

std::string PartnerWatch::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void PartnerWatch::AnswerOk() {
  std::lock_guard lock(mu_);
  status_ = 200;
  delay_ = std::chrono::milliseconds(0);
  // The reverse order of Hold(): with the status set first, an upload could be held yet carry 200
  // and be tallied as accepted.
  if (endpoint_) {
    endpoint_->SetDelay(delay_);
    endpoint_->SetStatus(status_);
  }
}

void PartnerWatch::AnswerStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
  if (endpoint_) endpoint_->SetStatus(status);
}

void PartnerWatch::Hold(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  status_ = kHeldStatus;
  delay_ = delay;
  // The status first: an upload that sees the delay must also carry the mark.
  if (endpoint_) {
    endpoint_->SetStatus(status_);
    endpoint_->SetDelay(delay_);
  }
}

// The endpoint is stopped outside mu_, so Tally() and the watcher are not blocked while its
// threads end. It is put back briefly because PollLocked() reads only endpoint_.
void PartnerWatch::Refuse() {
  std::unique_ptr<partner::PartnerEndpoint> gone;
  {
    std::lock_guard lock(mu_);
    PollLocked();
    gone = std::move(endpoint_);
  }
  if (!gone) return;
  // Stopping joins the server's threads (a held answer is cut short); then whatever
  // arrived after the last look is read.
  gone->Stop();
  std::lock_guard lock(mu_);
  endpoint_ = std::move(gone);
  PollLocked();
  endpoint_.reset();
}

vesk::Status PartnerWatch::Return() {
  vesk::Status last;
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::lock_guard lock(mu_);
      if (endpoint_) return {};
      last = StartEndpointLocked();
      if (last.ok()) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

PartnerTally PartnerWatch::Tally() const {
  std::lock_guard lock(mu_);
  return tally_;
}

void PartnerWatch::Poll() {
  std::lock_guard lock(mu_);
  PollLocked();
}

void PartnerWatch::PollLocked() {
  if (!endpoint_) return;
  for (const partner::ReceivedRequest& r : endpoint_->Requests()) {
    // Requests up to seen_seq_ were tallied by an earlier poll; skipping them keeps an upload from
    // being counted twice.
    if (r.seq <= seen_seq_) continue;
    seen_seq_ = r.seq;
    ++tally_.requests;
    if (!r.problem.empty()) {
      ++tally_.rejected;
      continue;
    }
    if (r.msg_type != "events") {
      if (r.status == 200) ++tally_.site_documents;
      continue;
    }
    const Upload how = r.status == 200           ? Upload::kAccepted
                       : r.status == kHeldStatus ? Upload::kTimedOut
                                                 : Upload::kFailed;
    (how == Upload::kAccepted   ? tally_.event_batches_ok
     : how == Upload::kTimedOut ? tally_.event_batches_held
                                : tally_.event_batches_failed) += 1;
    auto body = vesk::json::Parse(r.body);
    if (!body || !body->is_array()) continue;  // an empty batch is null
    for (const auto& env : body->as_array()) {
      std::string uid;
      if (env.is_object()) {
        auto it = env.as_object().find("uid");
        if (it != env.as_object().end() && it->second.is_string()) uid = it->second.as_string();
      }
      ledger_.Seen(uid, how);
      if (how == Upload::kAccepted) ++tally_.envelopes_by_path[r.path];
    }
  }
}

// The watcher must be joined before mu_ is taken, since its Poll() needs the lock to finish. A
// second call, such as the destructor's, finds nothing to join and no endpoint.
void PartnerWatch::Stop() {
  stop_ = true;
  if (watcher_.joinable()) watcher_.join();
  std::unique_ptr<partner::PartnerEndpoint> gone;
  {
    std::lock_guard lock(mu_);
    PollLocked();
    gone = std::move(endpoint_);
  }
  if (gone) gone->Stop();
}

}  // namespace lumetra::soak
