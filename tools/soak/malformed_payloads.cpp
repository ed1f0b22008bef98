#include "tools/soak/malformed_payloads.h"

namespace lumetra::soak {

namespace {

// Puts a byte that is never valid UTF-8 right after the first occurrence of `key`'s
// opening quote of its value; returns the payload unchanged when the key is absent.
std::string DamageMember(std::string payload, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  const size_t at = payload.find(needle);
  if (at == std::string::npos) return payload;
  const size_t quote = payload.find('"', at + needle.size());
  if (quote == std::string::npos) return payload;
  payload.insert(quote + 1, 1, '\xff');
  return payload;
}

}  // namespace

MalformedPayload MalformedPayloads::Next() {
  const uint64_t n = made_++;
  hubsim::DeviceEvent ev = factory_.Next();
  MalformedPayload p;
  p.topic = ev.topic;
  if (big_every_ > 0 && n % static_cast<uint64_t>(big_every_) == static_cast<uint64_t>(big_every_) - 1) {
    // A megabyte of text where a short tag belongs, cut before the end: no hub message
    // comes near this size.
    p.kind = "1 MB truncated";
    std::string big = ev.payload;
    const size_t at = big.find("\"tags\":");
    big.insert(at == std::string::npos ? 1 : at, "\"x\":\"" + std::string(1 << 20, 'a') + "\",");
    big.resize(big.size() - 10);
    p.payload = std::move(big);
    return p;
  }
  switch (n % kKinds) {
    case 0:
      p.kind = "not json";
      p.payload = "this is not json \x01\x02";
      break;
    case 1:
      p.kind = "truncated";
      p.payload = ev.payload.substr(0, ev.payload.size() / 2);
      break;
    case 2:
      p.kind = "bad utf-8 in uid";
      p.payload = DamageMember(ev.payload, "uid");
      break;
    case 3:
      p.kind = "bad utf-8 in ver";
      p.payload = DamageMember(ev.payload, "ver");
      break;
    case 4:
      p.kind = "wrong types";
      p.payload = R"({"type":42,"serv":[],"val_t":{},"val":"x","uid":false,"ctime":null})";
      break;
    case 5:
      p.kind = "array";
      p.payload = "[" + ev.payload + "]";
      break;
    case 6:
      p.kind = "empty";
      break;
    case 7:
      p.kind = "deep nesting";
      p.payload = std::string(5000, '[') + std::string(5000, ']');
      break;
    default:
      p.kind = "nul byte";
      p.payload = ev.payload;
      p.payload.insert(p.payload.size() / 2, std::string(1, '\0'));
      break;
  }
  return p;
}

}  // namespace lumetra::soak
