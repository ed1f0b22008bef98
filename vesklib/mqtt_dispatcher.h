// MqttDispatcher: hands every received MQTT message to the consumer queues that want it.
//
// It owns the registry of consumer queues (name, queue, filter), parses each received
// message once (topic into an Address, payload into a VeskMessage, in one record) and
// offers the shared result to every interested queue. The offer never waits: each
// consumer has one MessageQueue, its own part plus a bounded overflow (see
// message_ch.h for what a full overflow drops and when it asks for a read pause).
//
// The receive time-out: the first message in line of an overflow waits at most the
// receive time-out for its consumer, then it is dropped ("<MqttAd> Channel is not read
// for " and the time-out in seconds) and counted. One time-keeper thread, started with
// the first overflow, does that for every queue: it sleeps until the earliest end of a
// wait. A slow consumer costs no thread of its own.
//
// Flow control: ReadPause tells the network thread to leave its socket unread while a
// queue that is being read asks for it (the flood then waits at the broker), at most
// kReadPauseBound at a time; the consumer that makes room wakes the network thread
// through the room handler. When the bound runs out the asking queues have had their
// pause: until their consumer takes a message again the socket is read, and what they
// can't hold is dropped, for them alone. Drops are counted per consumer name.
//
// Answers to this process's own requests (SyncClient) do not go through a queue: the
// requester registers a PendingAnswer (AwaitAnswer) before it publishes, Dispatch hands
// the first envelope that matches its rule straight to it, and the requester waits on it
// on its own thread. An answer taken so is offered to no consumer queue. Only such an
// answer may be larger than the transport's bound for other payloads (DispatchAnswer).
//
// Ownership: the transport owns the dispatcher; consumer queues belong to their users
// and are only held while registered (never closed here).
//
// Threads: Dispatch and ReadPause are called by the network thread only, one at a time.
// Register/Unregister and the getters from any thread. The time-keeper thread. The room
// handler runs on a consumer's thread (or the unregistering one) and must not wait.
//
// Locks, in the order they may be taken: registry_mu_ (guards consumers_, handler_,
// dropped_, the pending answers, the time-keeper's state; held by Dispatch for the
// fan-out of one message, which never waits, by the time-keeper for one sweep, and
// briefly by registration), then a queue's own mu_ (MessageQueue) or a pending answer's
// mu_. Nothing waits on a consumer under either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesklib/message_ch.h"
#include "vesklib/utils/mutex.h"

namespace vesk {

// Which received envelope answers a request: the first whose "corid" is the request's
// uid, or, when `topic` is not empty, whose type, service and topic equal the named ones.
struct AnswerRule {
  std::string uid;
  std::string type;
  std::string service;
  std::string topic;

  bool Matches(std::string_view received_topic, const VeskMessage& msg) const;
};

// The waiter of one request: the network thread fulfils it, the requesting thread waits.
// `mu_` is a leaf lock, taken after the dispatcher's registry lock.
class PendingAnswer {
 public:
  explicit PendingAnswer(AnswerRule rule) : rule_(std::move(rule)) {}

  const AnswerRule& rule() const { return rule_; }
  // Waits for the answer until `deadline`; null when none came by then.
  std::shared_ptr<const VeskMessage> WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // Hands the answer over and wakes the waiter.
  void Fulfil(std::shared_ptr<const VeskMessage> answer) EXCLUDES(mu_);

 private:
  const AnswerRule rule_;
  Mutex mu_;
  CondVar cv_;
  std::shared_ptr<const VeskMessage> answer_ GUARDED_BY(mu_);
};

class MqttDispatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest one pause of reading lasts: well under the keep-alive, and short enough
  // that a command or an awaited response behind a stuck consumer is hardly delayed.
  static constexpr std::chrono::milliseconds kReadPauseBound{1000};

  // `global_prefix`: taken off every received topic when not blank.
  explicit MqttDispatcher(std::string global_prefix = {});
  ~MqttDispatcher();
  MqttDispatcher(const MqttDispatcher&) = delete;
  MqttDispatcher& operator=(const MqttDispatcher&) = delete;

  // A later registration under a name replaces the earlier one. RegisterChannel keeps a
  // filter already registered under the name, as the other two keep nothing else.
  void RegisterChannel(const std::string& name, MessageCh ch);
  void RegisterChannelWithFilter(const std::string& name, MessageCh ch, VeskFilter filter);
  void RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch, FilterFunc filter);
  // After this returns nothing more is put in the queue; its overflow is discarded.
  void UnregisterChannel(const std::string& name);
  bool IsChannelRegistered(const std::string& name) const;
  std::vector<std::string> ChannelNames() const;

  void SetMessageHandler(MessageHandler handler);
  void SetReceiveTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds ReceiveTimeout() const { return std::chrono::milliseconds(receive_timeout_ms_.load()); }

  // From the network thread: parses and fans out one received message. Never waits.
  void Dispatch(std::string_view received_topic, std::string_view payload);
  // From the network thread, for a payload above the bound of other messages: parses it
  // and hands it to the pending answer it matches. False (nothing done with it) when it
  // matches none.
  bool DispatchAnswer(std::string_view received_topic, std::string_view payload);

  // Registers the waiter of a request before the request is published; the first
  // received envelope that matches `rule` goes to it and to no consumer queue.
  std::shared_ptr<PendingAnswer> AwaitAnswer(AnswerRule rule) EXCLUDES(registry_mu_);
  // Removes the waiter (answered or not); a later answer goes to the consumer queues.
  void ForgetAnswer(const std::shared_ptr<PendingAnswer>& pending) EXCLUDES(registry_mu_);
  // Whether any request waits for its answer right now.
  bool AwaitsAnswers() const { return awaited_.load() > 0; }

  // From the network thread, before it reads: how long it should leave the socket unread
  // (zero: read now). At most what is left of kReadPauseBound since the pause began.
  std::chrono::milliseconds ReadPause(Clock::time_point now);
  // Called when a consumer that paused reading has made room; it wakes the network
  // thread. Set before messages flow.
  void SetRoomHandler(std::function<void()> on_room) { gate_->on_room = std::move(on_room); }
  void SetReadPauseBound(std::chrono::milliseconds bound) { read_pause_bound_ms_ = bound.count(); }
  // Reading has been paused for a consumer since construction (a test sees it here).
  uint64_t ReadPauses() const { return read_pauses_.load(); }

  // Waits until no overflow is left (each message handed to its consumer or dropped),
  // at most `bound`; true when nothing is left.
  bool Drain(std::chrono::milliseconds bound);

  // Messages dropped per consumer name since start: a full overflow, the receive time-out,
  // an offer to a closed queue, the overflow discarded at unregistering or replacing
  // (consumers that left keep their count when it is not zero).
  std::map<std::string, uint64_t> DroppedPerConsumer() const;
  // Received messages dropped because their payload gave no envelope at all.
  uint64_t MalformedDropped() const { return malformed_dropped_.load(); }
  // Received messages dropped because their topic is no address of the protocol.
  uint64_t BadTopicDropped() const { return bad_topic_dropped_.load(); }
  // Messages and bytes waiting in the overflows right now.
  std::size_t OverflowMessages() const;
  std::size_t OverflowBytes() const;

 private:
  struct Consumer {
    std::string name;
    MessageCh ch;
    std::optional<VeskFilter> filter;
    FilterFunc filter_func;
    // When the last "holds unread messages" or "read too slowly" line was written;
    // network thread only.
    Clock::time_point last_full_log{};
  };

  // Dispatch's body; `answers_only`: hand the message to a pending answer or drop it.
  bool dispatch(std::string_view received_topic, std::string_view payload, bool answers_only);
  void registerConsumer(const std::string& name, MessageCh ch, std::optional<VeskFilter> filter,
                        FilterFunc func, bool keep_filter) EXCLUDES(registry_mu_);
  bool isInterested(const Consumer& c, const std::string& topic, const Address& addr, const VeskMessage& msg);
  void offerLocked(Consumer& c, const Message& message, std::size_t bytes, Clock::time_point now)
      REQUIRES(registry_mu_);
  void keepTime() EXCLUDES(registry_mu_);

  const std::string global_prefix_;
  const bool strip_prefix_;
  std::atomic<int64_t> receive_timeout_ms_{10000};
  std::atomic<uint64_t> malformed_dropped_{0};
  std::atomic<uint64_t> bad_topic_dropped_{0};

  mutable Mutex registry_mu_;
  std::map<std::string, std::shared_ptr<Consumer>> consumers_ GUARDED_BY(registry_mu_);
  MessageHandler handler_ GUARDED_BY(registry_mu_);
  std::map<std::string, uint64_t> dropped_ GUARDED_BY(registry_mu_);
  // Requests waiting for their answer, in the order they were made; few at a time.
  std::vector<std::shared_ptr<PendingAnswer>> pending_ GUARDED_BY(registry_mu_);
  std::atomic<std::size_t> awaited_{0};
  // The time-keeper waits here for the end of the earliest wait, or for a first one.
  CondVar time_cv_;
  bool stopping_ GUARDED_BY(registry_mu_) = false;
  std::thread time_keeper_ GUARDED_BY(registry_mu_);

  // Shared with every registered queue; read and set without a lock.
  const std::shared_ptr<ReadGate> gate_ = std::make_shared<ReadGate>();
  std::atomic<int64_t> read_pause_bound_ms_{kReadPauseBound.count()};
  std::atomic<uint64_t> read_pauses_{0};
  // When the current pause began; network thread only.
  std::optional<Clock::time_point> paused_since_;
};

}  // namespace vesk
