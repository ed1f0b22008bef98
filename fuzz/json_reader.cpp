// The generic JSON reader and the typed reads built on it. Properties: the reader agrees
// with the validity check; a value it reads is written as valid JSON, and reading and
// writing that text again gives the same text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "fuzz/support.h"
#include "vesklib/json/read.h"
#include "vesklib/json/value.h"
#include "vesklib/json/writer.h"

namespace probe {

// A record with one field of each kind the typed reads know, nested once.
struct Record {
  std::string text;
  bool flag = false;
  int32_t small = 0;
  int64_t big = 0;
  double real = 0;
  std::vector<int32_t> list;
  std::map<std::string, double> table;
  std::map<int32_t, std::string> by_id;
  std::optional<vesk::json::JsonValue> free;
  std::vector<Record> children;
};

vesk::Status ReadInto(const vesk::json::JsonValue& v, Record& out) {
  return vesk::json::FieldReader(v, "Record")("text", out.text)("flag", out.flag)("small", out.small)(
                 "big", out.big)("real", out.real)("list", out.list)("table", out.table)("by_id", out.by_id)(
                 "free", out.free)("children", out.children)
      .status();
}

}  // namespace probe

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto mode : {vesk::json::NumberMode::kFloat, vesk::json::NumberMode::kExactIntegers}) {
    auto value = vesk::json::Parse(text, mode);
    if (value.has_value() != vesk::json::IsValidJson(text)) {
      fuzz::Fault("reader and validity check disagree", text);
    }
    if (!value) continue;
    probe::Record record;
    (void)ReadInto(*value, record);

    std::string first;
    vesk::json::Writer w(first);
    vesk::json::Write(w, *value);
    if (!w.ok()) continue;
    if (!vesk::json::IsValidJson(first)) fuzz::Fault("written value is not valid JSON", first);
    auto again = vesk::json::Parse(first, mode);
    if (!again) fuzz::Fault("written value does not read again", first);
    if (vesk::json::ToJson(*again) != first) fuzz::Fault("writing not stable", first);
  }
  return 0;
}
