// Envelope decoding against damage in members it does not read. Takes a valid envelope
// (one of a few built in, or one from the input), damages bytes inside one member the
// decoder does not read, kept within that member's value so that its strings still
// close and its brackets still pair, and checks that the decoder's outcome is exactly
// the one of the undamaged envelope: every member read, the value, the damage note and
// the error.
//
// Input: a first byte below kBuiltIn picks a built-in envelope and the rest are damage
// operations; otherwise the input up to its first zero byte is the envelope and what
// follows it the operations. An operation is three bytes: what to do with which
// member, where in its value, and the byte to write or insert.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "vesklib/json/scan.h"
#include "vesklib/message.h"

namespace {

constexpr uint8_t kBuiltIn = 8;

const char* const kEnvelopes[] = {
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"tags":["a","b"],)"
    R"("props":{"unit":"W","n":3},"ver":"1","corid":"c-1","ctime":"2020-12-11T20:00:24.5+01:00","uid":"u-1",)"
    R"("note":"free text","extra":{"inner":{"deep":[1,2,{"x":"y"}]},"n":-1.5e3}})",
    R"({"tags":null,"ver":"1","type":"cmd.app.get_state","serv":"lumetra","val_t":"null","val":{"k":"v"},)"
    R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"app","uid":"7f","topic":"pt:j1/mt:cmd/x"})",
    R"({"type":"evt.x","serv":"sensor_temp","val_t":"str_map","val":{"a":"1","b":[true]},"zz":[[],{}],)"
    R"("uid":"u-3","meta":{"when":"now","n":[0.5,"s\u00e9"]},"type2":"t"})",
    R"({"val":{"presence":true,"zones":[{"id":1}]},"val_t":"object","serv":"sensor_presence","x":true,)"
    R"("y":null,"z":12,"type":"evt.sensor.report","ver":"2","uid":"u-4"})",
    R"({"type":"evt.b","serv":"s","val_t":"bool_array","val":[true,false],"tags":["\"q\"","\\"],"uid":"u-5"})",
};

bool IsReadMember(std::string_view key) {
  for (std::string_view read : {"type", "serv", "val_t", "val", "props", "corid", "resp_to", "src", "ctime", "uid"}) {
    if (key == read) return true;
  }
  return false;
}

// Bytes that could change where a string or a bracket ends, or where a member ends.
bool IsStructural(char c) {
  return c == '"' || c == '\\' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',';
}

struct Span {
  std::size_t at;
  std::size_t size;
};

// Applies one operation inside `span` of `text`, never to its first or last byte and
// never next to a backslash, so the value keeps its bounds and its structure.
void Damage(std::string& text, Span& span, uint8_t what, uint8_t where, uint8_t byte) {
  const char c = static_cast<char>(byte);
  if (IsStructural(c) || span.size < 2) return;
  const std::size_t pos = span.at + 1 + where % (span.size - 1);  // inside, or at the last byte
  const bool escaped = text[pos - 1] == '\\';
  switch (what % 3) {
    case 0:  // overwrite a byte of the inside
      if (pos < span.at + span.size - 1 && !IsStructural(text[pos])) text[pos] = c;
      return;
    case 1:  // insert a byte before `pos`
      if (escaped) return;
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c);
      ++span.size;
      return;
    default:  // remove a byte of the inside
      if (pos < span.at + span.size - 1 && !IsStructural(text[pos]) && !escaped) {
        text.erase(text.begin() + static_cast<std::ptrdiff_t>(pos));
        --span.size;
      }
      return;
  }
}

std::string Describe(const vesk::DecodedMessage& d) {
  if (!d.message) return "no record; error " + d.error.message();
  const vesk::VeskMessage& m = *d.message;
  std::string out;
  if (auto json = m.SerializeToJson()) out = *json;
  out += " | obj " + m.ValueObj + " | damage " + m.Damage + " | error " + d.error.message();
  return out;
}

bool SameOutcome(const vesk::DecodedMessage& a, const vesk::DecodedMessage& b) {
  if (a.error.message() != b.error.message() || a.error.ok() != b.error.ok()) return false;
  if (!a.message || !b.message) return !a.message && !b.message;
  const vesk::VeskMessage& x = *a.message;
  const vesk::VeskMessage& y = *b.message;
  return x.Type == y.Type && x.Service == y.Service && x.ValueType == y.ValueType && x.Value == y.Value &&
         x.ValueObj == y.ValueObj && x.Properties == y.Properties && x.CorrelationID == y.CorrelationID &&
         x.ResponseToTopic == y.ResponseToTopic && x.Source == y.Source && x.CreationTime == y.CreationTime &&
         x.UID == y.UID && x.Damage == y.Damage && x.Tags == y.Tags && x.Version == y.Version && x.Topic == y.Topic;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string envelope;
  std::string_view ops;
  if (data[0] < kBuiltIn) {
    envelope = kEnvelopes[data[0] % std::size(kEnvelopes)];
    ops = input.substr(1);
  } else {
    const std::size_t end = input.find('\0');
    if (end == std::string_view::npos) return 0;
    envelope.assign(input.substr(0, end));
    ops = input.substr(end + 1);
  }

  // The envelope's unread members; an envelope whose top level cannot be read is no
  // starting point.
  std::vector<Span> unread;
  const char* why = vesk::json::ScanObject(envelope, [&](std::string_view key, std::string_view value) {
    if (!IsReadMember(key)) {
      unread.push_back({static_cast<std::size_t>(value.data() - envelope.data()), value.size()});
    }
    return true;
  });
  if (why != nullptr || unread.empty() || ops.size() < 4) return 0;

  Span span = unread[static_cast<uint8_t>(ops[0]) % unread.size()];
  std::string damaged = envelope;
  for (std::size_t i = 1; i + 2 < ops.size() && i < 1 + 3 * 32; i += 3) {
    Damage(damaged, span, static_cast<uint8_t>(ops[i]), static_cast<uint8_t>(ops[i + 1]),
           static_cast<uint8_t>(ops[i + 2]));
  }

  const vesk::DecodedMessage before = vesk::NewMessageFromBytes(envelope);
  const vesk::DecodedMessage after = vesk::NewMessageFromBytes(damaged);
  if (!SameOutcome(before, after)) {
    fuzz::Fault("damage in a member not read changed the outcome",
                "clean:   " + envelope + "\n         " + Describe(before) + "\ndamaged: " + damaged + "\n         " +
                    Describe(after));
  }
  return 0;
}
