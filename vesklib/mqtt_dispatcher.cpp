#include "vesklib/mqtt_dispatcher.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "vesklib/address.h"
#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/thread_name.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

// Message type of device and service events, the level "mt:evt" of their topics.
constexpr std::string_view kEventMsgType = "evt";

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Seconds as the log lines show them: whole numbers without a fraction.
std::string SecondsText(int64_t ms) {
  if (ms % 1000 == 0) return StrCat(ms / 1000);
  return StrCat(static_cast<double>(ms) / 1000.0);
}

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

MqttDispatcher::MqttDispatcher(std::string global_prefix) : global_prefix_(std::move(global_prefix)) {}

MqttDispatcher::~MqttDispatcher() {
  std::map<std::string, std::shared_ptr<Consumer>> consumers;
  {
    std::lock_guard lock(registry_mu_);
    consumers.swap(consumers_);
  }
  for (auto& [name, c] : consumers) retire(c);
}

// ---- registry ----

void MqttDispatcher::registerConsumer(const std::string& name, MessageCh ch, std::optional<VeskFilter> filter,
                                      FilterFunc func, bool keep_filter, InlineTurn turn) {
  auto c = std::make_shared<Consumer>();
  c->name = name;
  c->ch = std::move(ch);
  c->filter = std::move(filter);
  c->filter_func = std::move(func);
  c->inline_turn = std::move(turn);
  c->received_mark_ = c->ch->received();
  std::shared_ptr<Consumer> replaced;
  {
    std::lock_guard lock(registry_mu_);
    auto it = consumers_.find(name);
    if (it != consumers_.end()) {
      replaced = std::move(it->second);
      if (keep_filter) {
        c->filter = replaced->filter;
        c->filter_func = replaced->filter_func;
      }
      it->second = c;
    } else {
      consumers_.emplace(name, c);
    }
  }
  if (replaced) retire(replaced);
}

void MqttDispatcher::RegisterChannel(const std::string& name, MessageCh ch) {
  registerConsumer(name, std::move(ch), std::nullopt, nullptr, true);
}

void MqttDispatcher::RegisterChannelWithFilter(const std::string& name, MessageCh ch, VeskFilter filter) {
  registerConsumer(name, std::move(ch), std::move(filter), nullptr, false);
}

void MqttDispatcher::RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch, FilterFunc filter) {
  registerConsumer(name, std::move(ch), std::nullopt, std::move(filter), false);
}

void MqttDispatcher::RegisterChannelWithInlineTurn(const std::string& name, MessageCh ch, InlineTurn turn) {
  registerConsumer(name, std::move(ch), std::nullopt, nullptr, false, std::move(turn));
}

void MqttDispatcher::UnregisterChannel(const std::string& name) {
  std::shared_ptr<Consumer> gone;
  {
    std::lock_guard lock(registry_mu_);
    auto it = consumers_.find(name);
    if (it == consumers_.end()) return;
    gone = std::move(it->second);
    consumers_.erase(it);
  }
  retire(gone);
  std::lock_guard lock(drops_mu_);
  // Names of finished requests are not kept unless they lost something.
  if (auto it = dropped_.find(name); it != dropped_.end() && it->second == 0) dropped_.erase(it);
}

void MqttDispatcher::retire(const std::shared_ptr<Consumer>& c) {
  {
    std::unique_lock lock(c->mu_);
    c->leaving_ = true;
    c->backlog_.clear();
    c->backlog_bytes_ = 0;
    updateHolding(*c);
    c->work_cv_.notify_all();
    c->state_cv_.notify_all();
  }
  // A drainer waiting on the queue looks at leaving_ again; once it has left the queue
  // nothing more is sent to it.
  c->ch->WakeSenders();
  {
    std::unique_lock lock(c->mu_);
    c->state_cv_.wait(lock, [&] { return !c->sending_ && !c->in_turn_; });
  }
  if (c->drainer_.joinable()) {
    if (c->drainer_.get_id() == std::this_thread::get_id()) {
      c->drainer_.detach();
    } else {
      c->drainer_.join();
    }
  }
}

bool MqttDispatcher::IsChannelRegistered(const std::string& name) const {
  std::lock_guard lock(registry_mu_);
  return consumers_.count(name) != 0;
}

std::vector<std::string> MqttDispatcher::ChannelNames() const {
  std::lock_guard lock(registry_mu_);
  std::vector<std::string> names;
  for (const auto& [name, c] : consumers_) names.push_back(name);
  return names;
}

void MqttDispatcher::SetMessageHandler(MessageHandler handler) {
  std::lock_guard lock(registry_mu_);
  handler_ = std::move(handler);
}

// ---- fan-out ----

void MqttDispatcher::Dispatch(std::string_view received_topic, std::string_view payload) {
  try {
    log::Trace("<MqttAd> New msg from TOPIC: ", received_topic);
    // Topic, address and envelope live in one record; each part is shared through a
    // pointer that aliases the record, so the record comes back to the pool when the
    // last consumer drops the last part.
    std::shared_ptr<ReceivedRecord> record = pool_->Take();
    std::string& topic = record->topic;
    if (!IsBlank(global_prefix_)) {
      topic = DetachGlobalPrefixFromTopic(received_topic).second;
    } else {
      topic.assign(received_topic);
    }
    Result<Address> addr = NewAddressFromString(topic);
    if (!addr) {
      log::Error("<MqttAd> Error processing address :", addr.error().message());
      return;
    }
    record->addr = std::move(*addr);
    DecodedMessage decoded = NewMessageFromBytesInto(payload, std::shared_ptr<VeskMessage>(record, &record->msg));

    std::unique_lock lock(registry_mu_);
    const bool drop = handler_ ? (!decoded.error.ok() || !decoded.message) : !decoded.message;
    if (drop) {
      log::Debug(payload);
      log::Error("<MqttAd> Error processing payload :", decoded.error.message());
      return;
    }
    if (handler_) handler_(topic, record->addr, *decoded.message, payload);

    const std::size_t bytes = topic.size() + payload.size();
    Message message{SharedTopic(std::shared_ptr<const std::string>(record, &record->topic)),
                    std::shared_ptr<const Address>(record, &record->addr), std::move(decoded.message)};
    record.reset();
    inline_turns_.clear();
    for (const auto& [name, c] : consumers_) {
      if (!isInterested(*c, message.Topic.str(), *message.Addr, *message.Payload)) continue;
      if (c->inline_turn) {
        inline_turns_.push_back(c);
      } else {
        offer(c, message, bytes);
      }
    }
    lock.unlock();
    // The turns run without the registry, so a consumer's handling may take its time
    // without holding up a registration; an unregistered consumer waits for its turn to end.
    for (const auto& c : inline_turns_) {
      if (!tryInlineTurn(*c, message)) offer(c, message, bytes);
    }
    inline_turns_.clear();
  } catch (...) {
    inline_turns_.clear();
    log::Error("<MqttAd> onMessage CRASHED with error :", FaultText(std::current_exception()));
  }
}

bool MqttDispatcher::isInterested(const Consumer& c, const std::string& topic, const Address& addr,
                                  const VeskMessage& msg) {
  try {
    if (c.filter_func) return c.filter_func(topic, addr, msg);
    if (c.filter) return FilterAccepts(*c.filter, topic, msg);
    return true;
  } catch (...) {
    log::Error("<MqttAd> Filter CRASHED with error :", FaultText(std::current_exception()));
    return false;
  }
}

void MqttDispatcher::offer(const std::shared_ptr<Consumer>& c, const Message& message, std::size_t bytes) {
  std::unique_lock lock(c->mu_);
  if (c->leaving_) return;
  // Nothing of this consumer waits ahead of the message: its queue may take it now.
  if (c->backlog_.empty() && c->ch->TrySend(message)) return;
  if (c->ch->closed()) return;  // the owner closed it without unregistering first
  auto full = [&] { return c->backlog_.size() >= kBacklogMessages || c->backlog_bytes_ + bytes > kBacklogBytes; };
  // A command or a response must not be lost to a flood of events ahead of it: the
  // oldest events waiting (not the one being handed over) make room for it.
  if (full() && message.Addr->MsgType != kEventMsgType) {
    std::size_t evicted = 0;
    auto it = c->backlog_.begin() + (c->sending_ ? 1 : 0);
    while (full() && it != c->backlog_.end()) {
      if (it->message.Addr->MsgType == kEventMsgType) {
        c->backlog_bytes_ -= it->bytes;
        it = c->backlog_.erase(it);
        ++evicted;
      } else {
        ++it;
      }
    }
    if (evicted > 0) {
      updateHolding(*c);
      countDrops(c->name, evicted);
    }
  }
  if (full()) {
    const auto now = Clock::now();
    const auto quiet = std::chrono::milliseconds(receive_timeout_ms_.load());
    if (now - c->last_full_log_ >= quiet) {
      c->last_full_log_ = now;
      log::Info("<MqttAd> Channel ", c->name, " holds ", c->backlog_.size(), " unread messages; newer ones are dropped");
    }
    lock.unlock();
    countDrops(c->name, 1);
    return;
  }
  c->backlog_.push_back(Held{message, bytes});
  c->backlog_bytes_ += bytes;
  updateHolding(*c);
  if (!c->drainer_.joinable()) {
    Consumer* raw = c.get();
    c->drainer_ = std::thread([this, raw] { drain(*raw); });
  }
  c->work_cv_.notify_all();
}

bool MqttDispatcher::tryInlineTurn(Consumer& c, const Message& message) {
  {
    std::lock_guard lock(c.mu_);
    if (c.leaving_) return true;  // unregistered meanwhile: nothing more is sent to it
    // Messages of this consumer waiting in its backlog go first, in order.
    if (!c.backlog_.empty()) return false;
    c.in_turn_ = true;
  }
  bool handled = false;
  try {
    handled = c.inline_turn(message);
  } catch (...) {
    // The message reached the consumer's handling; it is not handed over a second time.
    handled = true;
    log::Error("<MqttAd> onMessage CRASHED with error :", FaultText(std::current_exception()));
  }
  std::lock_guard lock(c.mu_);
  c.in_turn_ = false;
  c.state_cv_.notify_all();
  return handled;
}

void MqttDispatcher::drain(Consumer& c) {
  NameThisThread("mqtt-backlog");
  std::unique_lock lock(c.mu_);
  for (;;) {
    c.work_cv_.wait(lock, [&] { return c.leaving_ || !c.backlog_.empty(); });
    if (c.leaving_) return;
    const Message message = c.backlog_.front().message;
    const auto timeout = std::chrono::milliseconds(receive_timeout_ms_.load());
    c.sending_ = true;
    lock.unlock();
    const bool sent = c.ch->SendForUnless(message, timeout, [&] { return c.leaving_.load(); });
    lock.lock();
    c.sending_ = false;
    c.state_cv_.notify_all();
    if (c.leaving_) return;
    c.backlog_bytes_ -= c.backlog_.front().bytes;
    c.backlog_.pop_front();
    updateHolding(c);
    if (sent) continue;
    if (c.ch->closed()) {
      log::Debug("<MqttAd> Channel is closed: ", c.name);
      continue;
    }
    log::Info("<MqttAd> Channel is not read for ", SecondsText(timeout.count()));
    lock.unlock();
    countDrops(c.name, 1);
    lock.lock();
  }
}

void MqttDispatcher::updateHolding(Consumer& c) {
  const std::size_t n = c.backlog_.size();
  const std::size_t b = c.backlog_bytes_;
  if (!c.holding_ && (n >= kPauseMarkMessages || b >= kPauseMarkBytes)) {
    c.holding_ = true;
  } else if (c.holding_ && n <= kResumeMarkMessages && b <= kResumeMarkBytes) {
    c.holding_ = false;
  }
  if (c.holding_ && c.pause_spent_ && c.ch->ReadSince(c.received_mark_)) c.pause_spent_ = false;
  const bool wants = c.holding_ && !c.pause_spent_ && !c.leaving_;
  if (wants == c.wants_pause_) return;
  c.wants_pause_ = wants;
  if (wants) {
    wanting_pause_.fetch_add(1);
    return;
  }
  wanting_pause_.fetch_sub(1);
  // Room made while the socket is left unread: the network thread reads again at once.
  if (reading_paused_.load() && on_room_) on_room_();
}

std::chrono::milliseconds MqttDispatcher::ReadPause(Clock::time_point now) {
  if (wanting_pause_.load() == 0) {
    if (paused_since_) {
      paused_since_.reset();
      reading_paused_ = false;
    }
    return std::chrono::milliseconds(0);
  }
  const std::chrono::milliseconds bound(read_pause_bound_ms_.load());
  if (!paused_since_) {
    paused_since_ = now;
    reading_paused_ = true;
    read_pauses_.fetch_add(1);
  }
  const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(now - *paused_since_);
  if (paused < bound) return bound - paused;
  // The bound has run out: the consumers that asked for this pause have had it. Until
  // they take a message again the socket is read, and what they can't hold is dropped.
  paused_since_.reset();
  reading_paused_ = false;
  std::lock_guard lock(registry_mu_);
  for (const auto& [name, c] : consumers_) {
    std::lock_guard held(c->mu_);
    if (!c->wants_pause_) continue;
    c->pause_spent_ = true;
    c->received_mark_ = c->ch->received();
    updateHolding(*c);
    if (now - c->last_full_log_ >= std::chrono::milliseconds(receive_timeout_ms_.load())) {
      c->last_full_log_ = now;
      log::Info("<MqttAd> Channel ", name, " is read too slowly; reading goes on after a pause of ", paused.count(),
                " ms");
    }
  }
  return std::chrono::milliseconds(0);
}

void MqttDispatcher::countDrops(const std::string& name, uint64_t n) {
  std::lock_guard lock(drops_mu_);
  dropped_[name] += n;
}

// ---- state ----

bool MqttDispatcher::Drain(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::vector<std::shared_ptr<Consumer>> consumers;
  {
    std::lock_guard lock(registry_mu_);
    for (const auto& [name, c] : consumers_) consumers.push_back(c);
  }
  bool empty = true;
  for (const auto& c : consumers) {
    std::unique_lock lock(c->mu_);
    empty = c->state_cv_.wait_until(lock, deadline, [&] { return c->leaving_ || c->backlog_.empty(); }) && empty;
  }
  return empty;
}

std::map<std::string, uint64_t> MqttDispatcher::DroppedPerConsumer() const {
  std::lock_guard lock(drops_mu_);
  return dropped_;
}

std::size_t MqttDispatcher::BacklogMessages() const {
  std::lock_guard lock(registry_mu_);
  std::size_t n = 0;
  for (const auto& [name, c] : consumers_) {
    std::lock_guard held(c->mu_);
    n += c->backlog_.size();
  }
  return n;
}

std::size_t MqttDispatcher::BacklogBytes() const {
  std::lock_guard lock(registry_mu_);
  std::size_t n = 0;
  for (const auto& [name, c] : consumers_) {
    std::lock_guard held(c->mu_);
    n += c->backlog_bytes_;
  }
  return n;
}

}  // namespace vesk
