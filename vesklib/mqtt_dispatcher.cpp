/*
 * Brings each received message from raw topic and payload to its takers, and keeps the time and
 * drop counts of those that wait too long. A message is parsed without a lock; then, under
 * registry_mu_, it passes the handler, the waiting requests and at last the filters of the
 * registered queues, and the first request that matches ends the path. Handler and filter
 * functions run with that lock held, so a slow one holds up registration and the time-keeper too.
 * An offer that starts a wait wakes the time-keeper thread, which shares consumers_ and dropped_
 * with the fan-out.
 */
#include "vesklib/mqtt_dispatcher.h"

#include <exception>
#include <utility>

#include "vesklib/address.h"
#include "vesklib/log/logger.h"
#include "vesklib/log/repeated_lines.h"
#include "vesklib/message_received.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/thread_name.h"

namespace vesk {
namespace {

// Seconds as the log lines show them: whole numbers without a fraction.
std::string SecondsText(int64_t ms) {
  if (ms % 1000 == 0) return StrCat(ms / 1000);
  // Dividing by 1000.0 keeps the fraction: 1500 ms becomes 1.5, where the integer division above
  // would give 1.
  return StrCat(static_cast<double>(ms) / 1000.0);
}

// An exception_ptr can't be read directly, so it is thrown again and sorted by the handlers. It
// must not be null; both callers pass current_exception() from inside a catch block.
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

// strip_prefix_ reads the member, not the moved-from parameter, so global_prefix_ must stay
// declared before it.
MqttDispatcher::MqttDispatcher(std::string global_prefix)
    : global_prefix_(std::move(global_prefix)), strip_prefix_(!IsBlank(global_prefix_)) {}

MqttDispatcher::~MqttDispatcher() {
  std::map<std::string, std::shared_ptr<Consumer>> consumers;
  {
    MutexLock lock(registry_mu_);
    stopping_ = true;
    // Taking the map out empties the registry in one step and keeps the queues alive until they
    // are detached below.
    consumers.swap(consumers_);
  }
  time_cv_.NotifyAll();
  // Joined without registry_mu_, because keepTime must take that lock again to see stopping_. Not
  // joinable when no wait ever began.
  if (time_keeper_.joinable()) time_keeper_.join();
  for (auto& [name, c] : consumers) c->ch->Attach(nullptr);
}

// ---- registry ----

void MqttDispatcher::registerConsumer(const std::string& name, MessageCh ch, std::optional<VeskFilter> filter,
                                      FilterFunc func, bool keep_filter) {
  auto c = std::make_shared<Consumer>();
  c->name = name;
  c->ch = std::move(ch);
  c->filter = std::move(filter);
  c->filter_func = std::move(func);
  // Declared outside the locked block, so the replaced consumer and its filter are destroyed after
  // the lock is released.
  std::shared_ptr<Consumer> replaced;
  {
    MutexLock lock(registry_mu_);
    auto it = consumers_.find(name);
    if (it != consumers_.end()) {
      replaced = std::move(it->second);
      if (keep_filter) {
        // Registering "a" with a filter and then calling RegisterChannel("a", other) leaves that
        // filter on the other queue.
        c->filter = replaced->filter;
        c->filter_func = replaced->filter_func;
      }
      it->second = c;
    } else {
      consumers_.emplace(name, c);
    }
    // Under the registry: the replaced queue gets nothing more, the new one the next message.
    if (replaced && replaced->ch != c->ch) {
      // Skipped when the same queue is registered again, which would otherwise lose its waiting
      // overflow.
      if (const uint64_t discarded = replaced->ch->Attach(nullptr); discarded > 0) dropped_[name] += discarded;
    }
    c->ch->Attach(gate_);
  }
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

void MqttDispatcher::UnregisterChannel(const std::string& name) {
  MutexLock lock(registry_mu_);
  auto it = consumers_.find(name);
  // An unknown name is ignored, so unregistering twice does no harm.
  if (it == consumers_.end()) return;
  // What still waited in the overflow is lost to the consumer: counted under its name.
  if (const uint64_t discarded = it->second->ch->Attach(nullptr); discarded > 0) dropped_[name] += discarded;
  consumers_.erase(it);
  // Names of finished requests are not kept unless they lost something.
  if (auto d = dropped_.find(name); d != dropped_.end() && d->second == 0) dropped_.erase(d);
}

bool MqttDispatcher::IsChannelRegistered(const std::string& name) const {
  MutexLock lock(registry_mu_);
  return consumers_.count(name) != 0;
}

std::vector<std::string> MqttDispatcher::ChannelNames() const {
  MutexLock lock(registry_mu_);
  std::vector<std::string> names;
  for (const auto& [name, c] : consumers_) names.push_back(name);
  return names;
}

void MqttDispatcher::SetMessageHandler(MessageHandler handler) {
  MutexLock lock(registry_mu_);
  handler_ = std::move(handler);
}

void MqttDispatcher::SetReceiveTimeout(std::chrono::milliseconds timeout) {
  receive_timeout_ms_ = timeout.count();
  // A sleeping time-keeper holds an end worked out from the former time-out; waking it makes it
  // sweep again with the new one.
  time_cv_.NotifyAll();
}

// ---- fan-out ----

// ---- answers to our own requests ----

bool AnswerRule::Matches(std::string_view received_topic, const VeskMessage& msg) const {
  // dispatch passes the topic with the global prefix already taken off, so a rule must name its
  // topic without it.
  if (!topic.empty() && msg.Type == type && msg.Service == service && received_topic == topic) return true;
  // Without the check for an empty uid, a rule that has none would match every message that
  // carries no correlation id.
  return !uid.empty() && msg.CorrelationID == uid;
}

std::shared_ptr<const VeskMessage> PendingAnswer::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!answer_) {
    // A wake-up without an answer goes back to waiting until the deadline has passed. answer_ is
    // read once more after the loop, so an answer stored just at the deadline still counts.
    if (!cv_.WaitUntil(mu_, deadline) && std::chrono::steady_clock::now() >= deadline) break;
  }
  return answer_;
}

// The answer must not be null, since WaitUntil reads null as "not yet"; dispatch drops messages
// without an envelope before it gets here.
void PendingAnswer::Fulfil(std::shared_ptr<const VeskMessage> answer) {
  {
    MutexLock lock(mu_);
    answer_ = std::move(answer);
  }
  cv_.NotifyAll();
}

std::shared_ptr<PendingAnswer> MqttDispatcher::AwaitAnswer(AnswerRule rule) {
  auto pending = std::make_shared<PendingAnswer>(std::move(rule));
  MutexLock lock(registry_mu_);
  pending_.push_back(pending);
  // A copy of the size, renewed at each change of pending_, lets AwaitsAnswers do without the
  // lock.
  awaited_.store(pending_.size());
  return pending;
}

void MqttDispatcher::ForgetAnswer(const std::shared_ptr<PendingAnswer>& pending) {
  MutexLock lock(registry_mu_);
  // Removes nothing when dispatch has already taken the waiter out, so the requester can call this
  // after an answer as well as after a time-out.
  std::erase(pending_, pending);
  awaited_.store(pending_.size());
}

void MqttDispatcher::Dispatch(std::string_view received_topic, std::string_view payload) {
  (void)dispatch(received_topic, payload, false);
}

bool MqttDispatcher::DispatchAnswer(std::string_view received_topic, std::string_view payload) {
  return dispatch(received_topic, payload, true);
}

bool MqttDispatcher::dispatch(std::string_view received_topic, std::string_view payload, bool answers_only) {
  try {
    log::Trace("<MqttAd> New msg from TOPIC: ", received_topic);
    // Topic, address and envelope live in one record; each part is shared through a
    // pointer that aliases it, so the record goes when the last consumer lets go.
    auto record = std::make_shared<ReceivedRecord>();
    if (strip_prefix_) {
      record->topic = DetachGlobalPrefixFromTopic(received_topic).second;
    } else {
      record->topic.assign(received_topic);
    }
    Result<Address> addr = NewAddressFromString(record->topic);
    if (!addr) {
      bad_topic_dropped_.fetch_add(1);
      log::ErrorLimited("address not parsed", "<MqttAd> Error processing address :", addr.error().message());
      return false;
    }
    record->addr = std::move(*addr);
    DecodedMessage decoded = NewMessageFromBytesInto(payload, std::shared_ptr<VeskMessage>(record, &record->msg));

    // Parsing is over before the lock is taken, so a large payload doesn't hold up registration or
    // the time-keeper.
    MutexLock lock(registry_mu_);
    // A message decoded with an error is dropped when a handler is set, but goes on without one as
    // long as an envelope came out.
    const bool drop = handler_ ? (!decoded.error.ok() || !decoded.message) : !decoded.message;
    if (drop) {
      malformed_dropped_.fetch_add(1);
      log::Debug(payload);
      log::ErrorLimited("payload not decoded", "<MqttAd> Error processing payload :", decoded.error.message());
      return false;
    }
    // Runs before the search for a waiter, so the handler also sees answers to our own requests.
    if (handler_) handler_(record->topic, record->addr, *decoded.message, payload);

    // An answer to one of our requests goes to its waiter alone.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!(*it)->rule().Matches(record->topic, *decoded.message)) continue;
      (*it)->Fulfil(std::move(decoded.message));
      // Erasing makes the iterator invalid, hence the return right after it. A second answer to
      // the same request finds no waiter and goes to the queues.
      pending_.erase(it);
      awaited_.store(pending_.size());
      return true;
    }
    if (answers_only) return false;

    // Counts the topic without prefix and the undecoded payload: 20 and 300 bytes give 320.
    const std::size_t bytes = record->topic.size() + payload.size();
    const Message message{SharedTopic(std::shared_ptr<const std::string>(record, &record->topic)),
                          std::shared_ptr<const Address>(record, &record->addr), std::move(decoded.message)};
    record.reset();
    const Clock::time_point now = Clock::now();
    for (const auto& [name, c] : consumers_) {
      if (isInterested(*c, message.Topic.str(), *message.Addr, *message.Payload)) offerLocked(*c, message, bytes, now);
    }
    // True even when no filter accepted the message or a queue dropped it.
    return true;
  } catch (...) {
    // Catches what the handler or the parsing throws, so a fault costs this one message and not
    // the network thread.
    log::Error("<MqttAd> onMessage CRASHED with error :", FaultText(std::current_exception()));
    return false;
  }
}

bool MqttDispatcher::isInterested(const Consumer& c, const std::string& topic, const Address& addr,
                                  const VeskMessage& msg) {
  // A filter function goes before a filter, and a consumer with neither gets everything. The try
  // block here keeps a throwing filter from ending the fan-out for the consumers after it.
  try {
    if (c.filter_func) return c.filter_func(topic, addr, msg);
    if (c.filter) return FilterAccepts(*c.filter, topic, msg);
    return true;
  } catch (...) {
    log::Error("<MqttAd> Filter CRASHED with error :", FaultText(std::current_exception()));
    return false;
  }
}

void MqttDispatcher::offerLocked(Consumer& c, const Message& message, std::size_t bytes, Clock::time_point now) {
  const MessageQueue::Offered offered = c.ch->Offer(message, bytes, now);
  if (offered.evicted > 0) dropped_[c.name] += offered.evicted;
  // A queue its owner closed before unregistering it takes nothing more.
  if (offered.outcome == MessageQueue::Outcome::kClosed) dropped_[c.name] += 1;
  if (offered.outcome == MessageQueue::Outcome::kFull) {
    dropped_[c.name] += 1;
    // At the default time-out of 10 s, 500 drops within 10 s give one line; dropped_ still counts
    // each.
    if (now - c.last_full_log >= ReceiveTimeout()) {
      c.last_full_log = now;
      log::Info("<MqttAd> Channel ", c.name, " holds ", c.ch->size(), " unread messages; newer ones are dropped");
    }
  }
  if (!offered.line_started) return;
  // A wait has begun: the time-keeper ends it if nobody takes the message in time.
  if (!time_keeper_.joinable()) {
    // Started under registry_mu_, so the new thread can't begin its first sweep before this
    // fan-out is done.
    time_keeper_ = std::thread([this] {
      NameThisThread("mqtt-timeouts");
      keepTime();
    });
  }
  time_cv_.NotifyOne();
}

void MqttDispatcher::keepTime() {
  MutexLock lock(registry_mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    // Read once per sweep, so every queue and the log line use the same value.
    const auto timeout = ReceiveTimeout();
    std::optional<Clock::time_point> next;
    for (const auto& [name, c] : consumers_) {
      const uint64_t dropped = c->ch->ExpireFirstInLine(now, timeout, next);
      if (dropped == 0) continue;
      dropped_[name] += dropped;
      // One line per drop would let a consumer that stopped reading flood the log; the
      // exact count is in dropped_.
      for (uint64_t i = 0; i < dropped; ++i) {
        if (log::Enabled(log::Level::kInfo)) {
          log::RepeatedLines::Process().Write("channel not read", log::Level::kInfo,
                                              StrCat("<MqttAd> Channel is not read for ", SecondsText(timeout.count())));
        }
      }
    }
    if (next) {
      // The wait releases registry_mu_. Waking early is harmless, as the loop reads the clock and
      // sweeps again.
      time_cv_.WaitUntil(registry_mu_, *next);
    } else {
      time_cv_.Wait(registry_mu_);
    }
  }
}

// ---- flow control ----

std::chrono::milliseconds MqttDispatcher::ReadPause(Clock::time_point now) {
  if (gate_->wanting.load() == 0) {
    // Nobody asks any more: the pause ends early, and the next one gets the full bound.
    if (paused_since_) {
      paused_since_.reset();
      gate_->paused = false;
    }
    return std::chrono::milliseconds(0);
  }
  const std::chrono::milliseconds bound(read_pause_bound_ms_.load());
  if (!paused_since_) {
    paused_since_ = now;
    gate_->paused = true;
    read_pauses_.fetch_add(1);
  }
  const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(now - *paused_since_);
  // With a bound of 1000 ms, a call 300 ms into the pause returns 700; at 1000 ms the code below
  // ends the pause.
  if (paused < bound) return bound - paused;
  // The bound has run out: the consumers that asked for this pause have had it. Until
  // they take a message again the socket is read, and what they can't hold is dropped.
  paused_since_.reset();
  gate_->paused = false;
  MutexLock lock(registry_mu_);
  for (auto& [name, c] : consumers_) {
    if (!c->ch->SpendPause()) continue;
    // Shares last_full_log with offerLocked, so the two lines together appear at most once per
    // receive time-out for a consumer.
    if (now - c->last_full_log >= ReceiveTimeout()) {
      c->last_full_log = now;
      log::Info("<MqttAd> Channel ", name, " is read too slowly; reading goes on after a pause of ", paused.count(),
                " ms");
    }
  }
  return std::chrono::milliseconds(0);
}

// ---- state ----

bool MqttDispatcher::Drain(std::chrono::milliseconds bound) {
  // Only the stop waits here: a short poll keeps the consumers' road free of it.
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // Looked at before the deadline, so even a bound of zero gets one check.
    if (OverflowMessages() == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::map<std::string, uint64_t> MqttDispatcher::DroppedPerConsumer() const {
  MutexLock lock(registry_mu_);
  return dropped_;
}

std::size_t MqttDispatcher::OverflowMessages() const {
  MutexLock lock(registry_mu_);
  std::size_t n = 0;
  for (const auto& [name, c] : consumers_) n += c->ch->OverflowMessages();
  return n;
}

std::size_t MqttDispatcher::OverflowBytes() const {
  MutexLock lock(registry_mu_);
  std::size_t n = 0;
  for (const auto& [name, c] : consumers_) n += c->ch->OverflowBytes();
  return n;
}

}  // namespace vesk
