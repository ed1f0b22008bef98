/*
 * Gunzips batch bodies that hold JSON arrays, counts their top-level elements, and joins several
 * bodies into one compressed array with the elements in order. Backlog uses the count to decide
 * whether a batch may share a spool file, and merges when it takes a file with several batches.
 * The count is a scan of brackets and strings, not a full JSON parse.
 */
#include "src/export/batch_merge.h"

#include "vesklib/transport/decompressor.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::exporter {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The text between the brackets of a checked array, trimmed; empty for "null" and "[]".
std::string_view Inner(std::string_view json) {
  json = Trim(json);
  if (json == "null") return {};
  // Relies on CountArrayElements having accepted the text: below two characters, size() - 2 would
  // wrap around.
  return Trim(json.substr(1, json.size() - 2));
}

}  // namespace

vesk::Result<size_t> CountArrayElements(std::string_view json) {
  json = Trim(json);
  if (json == "null") return size_t{0};
  if (json.size() < 2 || json.front() != '[' || json.back() != ']') return vesk::Fail("not a JSON array");
  size_t depth = 0;
  size_t commas = 0;
  bool in_string = false;
  bool content = false;
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    content = true;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return vesk::Fail("unbalanced JSON array");
      --depth;
    } else if (c == ',' && depth == 0) {
      // Only commas outside nested values separate elements: [{"a":[1,2]},3] has one, giving 2.
      ++commas;
    }
  }
  if (in_string || depth != 0) return vesk::Fail("unbalanced JSON array");
  // Tells [ ] with 0 elements from [7] with 1, as neither has a comma.
  return content ? commas + 1 : 0;
}

vesk::Result<size_t> CountEnvelopes(std::string_view gz) {
  auto json = vesk::transport::Gunzip(gz);
  if (!json) return std::unexpected(json.error());
  return CountArrayElements(*json);
}

vesk::Result<std::string> BodyMerger::Merge(const std::vector<std::string_view>& bodies) {
  std::string joined = "[";
  for (std::string_view body : bodies) {
    auto json = vesk::transport::Gunzip(body);
    if (!json) return std::unexpected(json.error());
    if (auto n = CountArrayElements(*json); !n) return std::unexpected(n.error());
    const std::string_view inner = Inner(*json);
    // An empty array adds nothing, not even a comma, which would break the joined JSON.
    if (inner.empty()) continue;
    if (joined.size() > 1) joined += ',';
    joined += inner;
  }
  joined += ']';
  if (!compressor_) compressor_ = vesk::transport::NewMsgCompressor();
  return compressor_->CompressBinMsg(joined);
}

}  // namespace lumetra::exporter
