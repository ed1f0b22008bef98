#include "vesklib/json/canonical.h"

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "vesklib/json/padded_copy.h"
#include "vesklib/json/scan.h"
#include "vesklib/json/writer.h"

namespace vesk::json {

namespace {

namespace od = simdjson::ondemand;

Error SimdError(simdjson::error_code code) {
  return Error(std::string("invalid JSON: ") + simdjson::error_message(code));
}

// Storage kept per thread for the usual small value; a rare large one gives it back.
constexpr std::size_t kKeptText = 64 * 1024;
constexpr std::size_t kKeptMembers = 1024;
constexpr std::ptrdiff_t kInsertionSortMax = 32;

// One object member as written so far: its decoded name (in the parser's string
// buffer, valid for the document) and where its `"name":value` text lies in the output.
struct Member {
  std::string_view name;
  std::size_t begin;
  std::size_t end;
};

class CanonicalWriter {
 public:
  CanonicalWriter(std::string& out, std::vector<Member>& members, std::string& sorted)
      : out_(out), members_(members), sorted_(sorted) {}

  // The same walk as the generic reader's, writing instead of building.
  template <class V>
  Status Value(V& v, int depth) {
    if (depth > kMaxScanDepth) return Error("invalid JSON: nesting too deep");
    od::json_type type;
    if (auto err = v.type().get(type)) return SimdError(err);
    switch (type) {
      case od::json_type::object: return Object(v, depth);
      case od::json_type::array: {
        od::array arr;
        if (auto err = v.get_array().get(arr)) return SimdError(err);
        out_.push_back('[');
        bool first = true;
        for (auto element : arr) {
          od::value ev;
          if (auto err = element.get(ev)) return SimdError(err);
          if (!first) out_.push_back(',');
          first = false;
          if (Status st = Value(ev, depth + 1); !st.ok()) return st;
        }
        out_.push_back(']');
        return {};
      }
      case od::json_type::number: {
        const std::string_view raw = TrimJsonSpace(v.raw_json_token());
        double d = 0;
        if (auto err = v.get_double().get(d)) return SimdError(err);
        // An integer literal keeps its digits (a 64-bit counter is not rounded).
        if (raw.find_first_of(".eE") == std::string_view::npos) {
          out_.append(raw);
        } else if (!AppendDouble(out_, d)) {
          out_.append("null");  // never reached: the parser refuses what no double holds
        }
        return {};
      }
      case od::json_type::string: {
        std::string_view s;
        if (auto err = v.get_string().get(s)) return SimdError(err);
        AppendString(out_, s);
        return {};
      }
      case od::json_type::boolean: {
        bool b = false;
        if (auto err = v.get_bool().get(b)) return SimdError(err);
        out_.append(b ? "true" : "false");
        return {};
      }
      case od::json_type::null: {
        bool is_null = false;
        if (auto err = v.is_null().get(is_null)) return SimdError(err);
        if (!is_null) return Error("invalid JSON: bad literal");
        out_.append("null");
        return {};
      }
    }
    return Error("invalid JSON: unknown value");
  }

 private:
  // Members are written in document order, then the object's text is put in name order
  // unless it is in that order already (the usual case).
  template <class V>
  Status Object(V& v, int depth) {
    od::object obj;
    if (auto err = v.get_object().get(obj)) return SimdError(err);
    const std::size_t open = out_.size();
    const std::size_t first_member = members_.size();
    out_.push_back('{');
    for (auto field : obj) {
      std::string_view name;
      if (auto err = field.unescaped_key().get(name)) return SimdError(err);
      if (members_.size() > first_member) out_.push_back(',');
      const std::size_t begin = out_.size();
      AppendString(out_, name);
      out_.push_back(':');
      od::value fv;
      if (auto err = field.value().get(fv)) return SimdError(err);
      if (Status st = Value(fv, depth + 1); !st.ok()) return st;
      members_.push_back(Member{name, begin, out_.size()});
    }
    SortMembers(open + 1, first_member);
    members_.resize(first_member);
    out_.push_back('}');
    return {};
  }

  // Rewrites the members written from `text_at` on in ascending byte order of their
  // names; of equal names the last one stays, as it would in a map assigned in order.
  void SortMembers(std::size_t text_at, std::size_t first_member) {
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first_member);
    const auto end = members_.end();
    if (end - begin < 2) return;
    const auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
    bool ordered = true;
    for (auto it = begin; it + 1 < end; ++it) {
      if (!by_name(*it, *(it + 1))) {
        ordered = false;
        break;
      }
    }
    if (ordered) return;
    // Stable, so the last of equal names can be told; a handful of members is sorted in
    // place, without the buffer std::stable_sort takes.
    if (end - begin <= kInsertionSortMax) {
      for (auto it = begin + 1; it != end; ++it) {
        for (auto k = it; k != begin && by_name(*k, *(k - 1)); --k) std::iter_swap(k, k - 1);
      }
    } else {
      std::stable_sort(begin, end, by_name);
    }
    sorted_.assign(out_, text_at, std::string::npos);
    out_.resize(text_at);
    bool first = true;
    for (auto it = begin; it != end; ++it) {
      if (it + 1 != end && it->name == (it + 1)->name) continue;  // a later value of the same name follows
      if (!first) out_.push_back(',');
      first = false;
      out_.append(sorted_, it->begin - text_at, it->end - it->begin);
    }
  }

  std::string& out_;
  std::vector<Member>& members_;
  std::string& sorted_;
};

}  // namespace

Status AppendCanonicalJson(std::string& out, std::string_view text) {
  thread_local od::parser parser;
  thread_local std::string padded;
  thread_local std::vector<Member> members;
  thread_local std::string sorted;
  const std::size_t start = out.size();
  members.clear();
  CopyPadded(padded, text);
  Status st = [&]() -> Status {
    od::document doc;
    if (auto err = parser.iterate(padded.data(), text.size(), padded.size()).get(doc)) return SimdError(err);
    CanonicalWriter writer(out, members, sorted);
    if (Status written = writer.Value(doc, 0); !written.ok()) return written;
    // Only the end of input may follow the value.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return Error("invalid JSON: trailing content");
    return {};
  }();
  if (!st.ok()) out.resize(start);
  if (padded.capacity() > kKeptText) std::string().swap(padded);
  if (sorted.capacity() > kKeptText) std::string().swap(sorted);
  if (members.capacity() > kKeptMembers) std::vector<Member>().swap(members);
  return st;
}

}  // namespace vesk::json
