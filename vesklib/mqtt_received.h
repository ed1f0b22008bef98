// ReceivedRecord and ReceivedPool: the storage of one received MQTT message (its topic,
// parsed Address and decoded VeskMessage) in one block, kept for the next message once
// every consumer has let go of it.
//
// A device event is decoded into a dozen texts, several longer than a string holds
// inline ("ctime", "uid", the topic); made afresh, each would cost an allocation on the
// network thread. A recycled record still holds the storage of the texts of an earlier
// message, so decoding into it allocates nothing in the usual case, and the shared
// pointers to its parts share one control block that lives in the record itself.
//
// The pool belongs to the dispatcher, and every record taken from it holds a reference
// to it, so a record that outlives the dispatcher (in a batch, say) still has somewhere
// to go. Take and the return of a record are safe from any thread; `mu_` guards the
// list of kept records and is a leaf lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vesklib/address.h"
#include "vesklib/message.h"

namespace vesk {

struct ReceivedRecord {
  std::string topic;
  Address addr;
  VeskMessage msg;

  // Room for the record's shared control block, so sharing it allocates nothing.
  static constexpr std::size_t kControlBlockBytes = 64;
  alignas(std::max_align_t) unsigned char control_block[kControlBlockBytes];
};

class ReceivedPool : public std::enable_shared_from_this<ReceivedPool> {
 public:
  // Records kept for reuse at most: about what two batches and a full backlog hold.
  static constexpr std::size_t kKeptRecords = 256;
  // A record whose texts hold more storage than this (a rare large message) is freed
  // when it comes back rather than kept, so a burst of them does not stay resident.
  static constexpr std::size_t kKeptTextBytes = 2048;

  // A pool is always shared: the records it hands out hold a reference to it.
  static std::shared_ptr<ReceivedPool> Make();

  // A record with every field empty, fresh or recycled. When the last copy of the
  // pointer (or of a pointer aliasing a part of it) is dropped, the record comes back.
  std::shared_ptr<ReceivedRecord> Take();

  // Records waiting to be reused.
  std::size_t Kept() const;

 private:
  template <class T>
  friend struct ReturnToPool;

  ReceivedPool() = default;
  // The record's last reference is gone: cleared, then kept or freed.
  void giveBack(ReceivedRecord* record);

  mutable std::mutex mu_;  // guards kept_; a leaf
  std::vector<std::unique_ptr<ReceivedRecord>> kept_;
};

// Empties every field of `msg` the way a new record is, keeping the storage of its texts.
void ClearKeepingStorage(VeskMessage& msg);

}  // namespace vesk
