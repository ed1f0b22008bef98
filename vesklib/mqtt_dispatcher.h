// MqttDispatcher: hands every received MQTT message to the consumer queues that want it.
//
// It owns the registry of consumer queues (name, queue, filter), parses each received
// message once (topic into an Address, payload into a VeskMessage) and offers the shared
// result to every interested queue. The offer never waits: a queue with room takes the
// message at once; otherwise it goes to that consumer's backlog, which a drainer thread of
// that consumer hands over in arrival order, each message waiting at most the receive
// time-out once it is first in line, and dropped after it ("<MqttAd> Channel is not read
// for " and the time-out in seconds). A backlog holds at most kBacklogMessages messages
// and kBacklogBytes bytes of topic and payload; an event ("mt:evt") that comes while it
// is full is dropped for that consumer at once, while a command or a response takes the
// place of the oldest events waiting, so a flood of events never costs a command.
//
// Flow control: a consumer that reads, only more slowly than messages come, must not lose
// what the broker was told it received (QoS 1 messages are acknowledged as they are read). When its backlog reaches the pause mark (three
// quarters of either bound) ReadPause asks the network thread to leave the socket unread,
// so the flood waits at the broker; the pause ends as soon as the drainer has brought the
// backlog down to the resume mark (half of both bounds; the room handler wakes the
// network thread), and at the latest after kReadPauseBound. Only a consumer seen reading
// (its queue was read from since it was registered or its last pause ran out) is given a pause: a
// consumer that does not read never holds the link up, and one that stops reading holds
// it up once, for at most kReadPauseBound. It then delays and loses only its own
// messages: the connection keeps reading and answering the broker, and every other
// consumer gets its messages as they come. Drops are counted per consumer name
// (DroppedPerConsumer).
//
// Ownership: the transport owns the dispatcher; consumer queues belong to their users and
// are only held while registered (never closed here).
//
// A consumer may also take its turn on the network thread (RegisterChannelWithInlineTurn,
// ConsumerTurn): a message that finds nothing of it waiting is handled there at once,
// with no thread woken; the turn is run with no lock of the dispatcher held.
//
// Threads: Dispatch and ReadPause are called by the network thread only, one at a time.
// Register/Unregister and the getters from any thread. One drainer thread per consumer
// whose queue has overflowed at least once, ended when the consumer is unregistered.
// The room handler runs on a drainer thread (or the unregistering one) and must not wait.
//
// Locks, in the order they may be taken: registry_mu_ (guards consumers_, handler_;
// held by Dispatch for the fan-out of one message, which never waits, and briefly by
// registration), then a consumer's own mu_ (its backlog), then the consumer queue's own
// lock, then drops_mu_ (the drop counts; a leaf). A drainer holds no lock while it waits
// on a queue, and the network thread holds none while it pauses, so registering or
// unregistering never waits for a slow consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesklib/message_ch.h"
#include "vesklib/mqtt_received.h"

namespace vesk {

class MqttDispatcher {
 public:
  static constexpr std::size_t kBacklogMessages = 100;
  static constexpr std::size_t kBacklogBytes = 2 * 1024 * 1024;
  // A backlog this full asks the network thread to pause reading; half full ends it.
  // The headroom above the pause mark takes what one read of the socket may still bring
  // (a message of the largest size the transport accepts among them).
  static constexpr std::size_t kPauseMarkMessages = kBacklogMessages * 3 / 4;
  static constexpr std::size_t kPauseMarkBytes = kBacklogBytes * 3 / 4;
  static constexpr std::size_t kResumeMarkMessages = kBacklogMessages / 2;
  static constexpr std::size_t kResumeMarkBytes = kBacklogBytes / 2;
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
  // A queue without a filter whose consumer may take its turn on the delivering thread:
  // a message that finds nothing of this consumer waiting (backlog and queue) is offered
  // to `turn` first, and queued as usual when it declines.
  void RegisterChannelWithInlineTurn(const std::string& name, MessageCh ch, InlineTurn turn);
  // After this returns nothing more is sent to the queue; its backlog is discarded.
  void UnregisterChannel(const std::string& name);
  bool IsChannelRegistered(const std::string& name) const;
  std::vector<std::string> ChannelNames() const;

  void SetMessageHandler(MessageHandler handler);
  void SetReceiveTimeout(std::chrono::milliseconds timeout) { receive_timeout_ms_ = timeout.count(); }
  std::chrono::milliseconds ReceiveTimeout() const { return std::chrono::milliseconds(receive_timeout_ms_.load()); }

  // From the network thread: parses and fans out one received message. Never waits.
  // The parsed message lives in a record of the dispatcher's pool (ReceivedPool), reused
  // once every consumer has let go of it.
  void Dispatch(std::string_view received_topic, std::string_view payload);

  // From the network thread, before it reads: how long it should leave the socket unread
  // (zero: read now). At most what is left of kReadPauseBound since the pause began.
  std::chrono::milliseconds ReadPause(std::chrono::steady_clock::time_point now);
  // Called when a consumer that paused reading has made room; it wakes the network
  // thread. Set before messages flow.
  void SetRoomHandler(std::function<void()> on_room) { on_room_ = std::move(on_room); }
  void SetReadPauseBound(std::chrono::milliseconds bound) { read_pause_bound_ms_ = bound.count(); }
  // Reading has been paused for a consumer since construction (a test sees it here).
  uint64_t ReadPauses() const { return read_pauses_.load(); }

  // Waits until every backlog has been handed over or dropped, at most `bound`; true
  // when nothing is left.
  bool Drain(std::chrono::milliseconds bound);

  // Messages dropped per consumer name since start (consumers that left keep their
  // count when it is not zero).
  std::map<std::string, uint64_t> DroppedPerConsumer() const;
  // Messages and bytes held in the backlogs right now.
  std::size_t BacklogMessages() const;
  std::size_t BacklogBytes() const;

 private:
  struct Held {
    Message message;
    std::size_t bytes = 0;
  };
  struct Consumer {
    std::string name;
    MessageCh ch;
    std::optional<VeskFilter> filter;
    FilterFunc filter_func;
    InlineTurn inline_turn;
    std::mutex mu_;  // guards everything below; taken after registry_mu_
    // The drainer waits here for a message in the backlog or the leave. Apart from it,
    // so that the end of every inline turn and every hand-over does not wake the
    // drainer for nothing (two thread switches per message under a flood).
    std::condition_variable work_cv_;
    // Unregistering and Drain wait here for a hand-over or a turn to end and for the
    // backlog to empty.
    std::condition_variable state_cv_;
    std::deque<Held> backlog_;
    std::size_t backlog_bytes_ = 0;
    // Set when unregistered: nothing more is offered, the drainer ends.
    std::atomic<bool> leaving_{false};
    // The drainer is waiting on the queue with the first message of the backlog.
    bool sending_ = false;
    // The network thread runs the consumer's inline turn.
    bool in_turn_ = false;
    // The backlog reached the pause mark and has not come down to the resume mark.
    bool holding_ = false;
    // A pause for this consumer ran to its bound, or it has not been seen reading: no
    // pause until its queue is read (ReadSince(received_mark_)).
    bool pause_spent_ = true;
    std::size_t received_mark_ = 0;
    // holding_ and not pause_spent_ (counted in wanting_pause_).
    bool wants_pause_ = false;
    std::chrono::steady_clock::time_point last_full_log_{};
    std::thread drainer_;
  };

  void registerConsumer(const std::string& name, MessageCh ch, std::optional<VeskFilter> filter,
                        FilterFunc func, bool keep_filter, InlineTurn turn = nullptr);
  // Ends the consumer's drainer; called without registry_mu_.
  void retire(const std::shared_ptr<Consumer>& consumer);
  bool isInterested(const Consumer& c, const std::string& topic, const Address& addr, const VeskMessage& msg);
  void offer(const std::shared_ptr<Consumer>& c, const Message& message, std::size_t bytes);
  // The consumer's inline turn, when nothing of it waits; false: offer the message.
  bool tryInlineTurn(Consumer& c, const Message& message);
  void drain(Consumer& c);
  // With c.mu_ held, after any change of the backlog or of pause_spent_.
  void updateHolding(Consumer& c);
  // Called with the consumer's mu_ held or not; drops_mu_ is a leaf.
  void countDrops(const std::string& name, uint64_t n);

  const std::string global_prefix_;
  // Records of received messages, reused; shared with the records still held.
  const std::shared_ptr<ReceivedPool> pool_ = ReceivedPool::Make();
  std::atomic<int64_t> receive_timeout_ms_{10000};

  mutable std::mutex registry_mu_;
  std::map<std::string, std::shared_ptr<Consumer>> consumers_;
  MessageHandler handler_;

  // Consumers whose inline turn the message being dispatched is offered to, once the
  // registry is released; network thread only (kept to spare an allocation per message).
  std::vector<std::shared_ptr<Consumer>> inline_turns_;
  std::function<void()> on_room_;
  std::atomic<int64_t> read_pause_bound_ms_{kReadPauseBound.count()};
  // Consumers whose wants_pause_ is set.
  std::atomic<int> wanting_pause_{0};
  // The network thread leaves the socket unread (read by drainers to wake it).
  std::atomic<bool> reading_paused_{false};
  std::atomic<uint64_t> read_pauses_{0};
  // When the current pause began; network thread only.
  std::optional<std::chrono::steady_clock::time_point> paused_since_;

  mutable std::mutex drops_mu_;
  std::map<std::string, uint64_t> dropped_;
};

}  // namespace vesk
