// Event batches as the buffered stream makes them, for the export's tests: envelopes of
// about 300 bytes like a meter's reports, numbered through their uid so a test can tell
// what reached the partner, in which order, and how often.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/export/batch_merge.h"
#include "vesklib/transport/compressor.h"
#include "vesklib/transport/decompressor.h"

namespace lumetra::exporter::testing {

// Envelope `n`: its uid is random-looking hex ending in n's twelve decimal digits.
inline std::string Envelope(uint64_t n) {
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  char uid[48];
  std::snprintf(uid, sizeof uid, "%08llx-%04llx-4%03llx-a%03llx-%012llu", static_cast<unsigned long long>(h >> 32),
                static_cast<unsigned long long>((h >> 16) & 0xffff), static_cast<unsigned long long>((h >> 4) & 0xfff),
                static_cast<unsigned long long>(h & 0xfff), static_cast<unsigned long long>(n));
  char text[400];
  std::snprintf(text, sizeof text,
                R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":%llu.%llu,"tags":null,)"
                R"("props":{"unit":"W"},"ver":"","ctime":"2026-12-17T19:%02llu:%02llu.%03llu+01:00","uid":"%s",)"
                R"("topic":"/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:%llu_1"})",
                static_cast<unsigned long long>(900 + h % 2000), static_cast<unsigned long long>(h % 10),
                static_cast<unsigned long long>(n / 60 % 60), static_cast<unsigned long long>(n % 60),
                static_cast<unsigned long long>(h % 1000), uid, static_cast<unsigned long long>(n % 40 + 1));
  return text;
}

// The gzipped batch of envelopes first .. first + count - 1.
inline std::string BatchBody(vesk::transport::MsgCompressor& gz, uint64_t first, uint64_t count) {
  std::string json = "[";
  for (uint64_t n = first; n < first + count; ++n) {
    if (n > first) json += ',';
    json += Envelope(n);
  }
  json += ']';
  return *gz.CompressBinMsg(json);
}

// The envelope numbers of a gzipped batch, in order; empty for a body that is not one.
inline std::vector<uint64_t> Numbers(std::string_view gz) {
  std::vector<uint64_t> out;
  auto json = vesk::transport::Gunzip(gz);
  if (!json) return out;
  constexpr std::string_view kUid = R"("uid":")";
  for (size_t at = json->find(kUid); at != std::string::npos; at = json->find(kUid, at + 1)) {
    const size_t end = json->find('"', at + kUid.size());
    out.push_back(std::stoull(json->substr(end - 12, 12)));
  }
  return out;
}

}  // namespace lumetra::exporter::testing
