// ReceivedRecord: one received MQTT message as the dispatcher parses it (its topic,
// parsed Address and decoded VeskMessage) in one block, made afresh for every message.
//
// The consumers get the three parts through shared pointers that alias the record, so
// one allocation (the record with its control block) serves them all, and the record
// goes when the last consumer lets go of its last part. Nothing is reused, so no field
// of an earlier message can show through in a later one.
//
// Filled by the network thread before it is shared; read-only from then on, so no lock.
#pragma once

#include <memory>
#include <string>

#include "vesklib/address.h"
#include "vesklib/message.h"

namespace vesk {

struct ReceivedRecord {
  std::string topic;
  Address addr;
  VeskMessage msg;
};

}  // namespace vesk
