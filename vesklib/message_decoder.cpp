// NewMessageFromBytes: the envelope decoder.
//
// One scan over the payload's top level finds the members the decoder reads by their
// names; every other member is passed over by its bracket and string structure, never
// validated, so damage there cannot cost a message. Only the members read are then
// decoded, each from its own bytes, and only their damage is reported, naming the
// member. Bytes that are not UTF-8 in a member read are each read as U+FFFD (the writer
// would send them so anyway), so a device event is not lost for one bad byte.
#include <simdjson.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/json/scan.h"
#include "vesklib/json/utf8.h"
#include "vesklib/message.h"
#include "vesklib/utils/strcat.h"

namespace vesk {

namespace {

// The top-level members the decoder reads; each is taken from its first occurrence.
enum Member : unsigned { kType, kServ, kValT, kVal, kProps, kCorid, kRespTo, kSrc, kCtime, kUid, kMemberCount };

constexpr std::string_view kMemberNames[kMemberCount] = {"type",  "serv",    "val_t", "val",   "props",
                                                         "corid", "resp_to", "src",   "ctime", "uid"};

// Which member a key names, as written between its quotes: a key with escapes never
// matches (the names hold none). Called for every top-level key, so it looks at the
// length and the first letter before comparing.
Member MemberOf(std::string_view key) {
  // The length is known in each case, so each comparison is a few fixed-size loads.
  const auto is = [&](Member m) {
    const std::string_view name = kMemberNames[m];
    return std::memcmp(key.data(), name.data(), name.size()) == 0 ? m : kMemberCount;
  };
  switch (key.size()) {
    case 3: return key[0] == 'v' ? is(kVal) : key[0] == 'u' ? is(kUid) : key[0] == 's' ? is(kSrc) : kMemberCount;
    case 4: return key[0] == 't' ? is(kType) : key[0] == 's' ? is(kServ) : kMemberCount;
    case 5:
      switch (key[0]) {
        case 'v': return is(kValT);
        case 'p': return is(kProps);
        case 'c': return key[1] == 'o' ? is(kCorid) : is(kCtime);
        default: return kMemberCount;
      }
    case 7: return is(kRespTo);
    default: return kMemberCount;
  }
}

enum class Kind { kNone, kString, kInt, kFloat, kBool, kObject, kIntMap, kStrMap, kBoolMap, kFloatMap,
                  kIntList, kStrList, kBoolList, kFloatList };

Kind KindOf(std::string_view code) {
  static constexpr std::pair<std::string_view, Kind> kKinds[] = {
      {"string", Kind::kString},       {"bin", Kind::kString},          {"int", Kind::kInt},
      {"float", Kind::kFloat},         {"bool", Kind::kBool},           {"object", Kind::kObject},
      {"int_map", Kind::kIntMap},      {"str_map", Kind::kStrMap},      {"bool_map", Kind::kBoolMap},
      {"float_map", Kind::kFloatMap},  {"int_array", Kind::kIntList},   {"str_array", Kind::kStrList},
      {"bool_array", Kind::kBoolList}, {"float_array", Kind::kFloatList},
  };
  for (const auto& [name, kind] : kKinds) {
    if (name == code) return kind;
  }
  return Kind::kNone;
}

// A member's text: set when the member is found and read only then, so it is left
// uninitialised rather than cleared for every member on every decoding.
class MemberText {
 public:
  MemberText& operator=(std::string_view text) {
    data_ = text.data();
    size_ = text.size();
    return *this;
  }
  operator std::string_view() const { return {data_, size_}; }  // NOLINT: reads as the text
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_;
  std::size_t size_;
};

bool IsMapKind(Kind k) { return k == Kind::kIntMap || k == Kind::kStrMap || k == Kind::kBoolMap || k == Kind::kFloatMap; }
bool IsListKind(Kind k) {
  return k == Kind::kIntList || k == Kind::kStrList || k == Kind::kBoolList || k == Kind::kFloatList;
}

Error MemberError(std::string_view key, std::string_view what) {
  return Error(StrCat("json: member \"", key, "\" ", what));
}

bool IsString(std::string_view text) { return text.front() == '"'; }

// The characters between the quotes of a checked string, escapes as written.
std::string_view Unquoted(std::string_view text) { return text.substr(1, text.size() - 2); }

// A map member's or list element's value: a string, an object or array, or a bare token
// (number or literal, read by the conversion). What is not one of these is broken.
const char* CheckElement(std::string_view text, std::string& decoded) {
  if (IsString(text)) return json::ReadString(text, decoded);
  if (text.front() == '{' || text.front() == '[') return json::CheckValue(text);
  for (const char c : text) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                       c == '+' || c == '.';
    if (!token) return "unexpected character";
  }
  return nullptr;
}

// An "object" value is kept as raw text and read only when a consumer asks for it, so
// here it is checked only as far as a scan sees it: its brackets pair and its strings
// close (the top-level scan made sure), it holds no control byte other than white
// space, and a bare token (not a container or a string) is a number or a literal.
constexpr auto kControlBytes = [] {
  std::array<unsigned char, 256> control{};
  for (unsigned c = 0; c < 0x20; ++c) control[c] = c != '\t' && c != '\n' && c != '\r';
  return control;
}();

bool HasControlByte(std::string_view text) {
  std::size_t i = 0;
  // Eight bytes at a time: a word without any byte below 0x20 needs no closer look.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (json::scan_detail::ControlBytes(word) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (kControlBytes[static_cast<unsigned char>(text[k])]) return true;
    }
  }
  for (; i < text.size(); ++i) {
    if (kControlBytes[static_cast<unsigned char>(text[i])]) return true;
  }
  return false;
}

const char* CheckRawValue(std::string_view text) {
  if (HasControlByte(text)) return "control character";
  if (IsString(text)) {
    std::string ignored;
    return json::ReadString(text, ignored);
  }
  if (text.front() == '{' || text.front() == '[') return nullptr;
  return json::CheckValue(text);
}

// Conversions of map members and list elements, from the element's text: a string's
// decoded characters for text, its characters as written for the others (so the
// string "5" converts like the number 5), any other value's JSON text.
Status Convert(std::string_view text, std::string& decoded, std::string& out) {
  if (IsString(text)) {
    out.swap(decoded);
  } else {
    out.assign(text);
  }
  return {};
}

template <class T>
Status ConvertFromText(std::string_view text, T& out, bool (*parse)(std::string_view, T&), std::string_view what) {
  const std::string_view plain = IsString(text) ? Unquoted(text) : text;
  if (parse(plain, out)) return {};
  out = T{};
  return Error(StrCat("json: cannot convert \"", plain, "\" to ", what));
}

bool ParseBool(std::string_view text, bool& out) {
  if (text != "true" && text != "false") return false;
  out = text == "true";
  return true;
}

Status Convert(std::string_view text, std::string&, int64_t& out) {
  return ConvertFromText(text, out, json::ParseInt64, "a 64-bit integer");
}
Status Convert(std::string_view text, std::string&, double& out) {
  return ConvertFromText(text, out, json::ParseFiniteDouble, "a floating-point number");
}
Status Convert(std::string_view text, std::string&, bool& out) {
  return ConvertFromText(text, out, ParseBool, "a boolean");
}

// The decoding of one payload: the record, the members found, and the three kinds of
// trouble the decoder tells apart.
class Decoding {
 public:
  explicit Decoding(VeskMessage& msg) : msg_(msg) {}

  // Whether the payload holds bytes that are not UTF-8: then each member read that
  // holds some is read from a copy where each such byte is U+FFFD, and noted. Called
  // before Scan.
  void NoteInvalidUtf8() { utf8_clean_ = false; }

  // Finds the members read; the reason when the top level cannot be scanned. In a
  // payload that is all UTF-8, a text member that is a plain string is decoded into its
  // field as the scan passes it, so its bytes are walked once.
  const char* Scan(std::string_view payload) {
    Member current = kMemberCount;
    const auto take = [&](std::string_view key, std::string_view s, std::size_t& i,
                          std::string_view& value) -> const char* {
      current = MemberOf(key);
      if (current != kMemberCount && current != kVal && current != kProps && !found_[current] && utf8_clean_ &&
          json::TakeDecodedString(s, i, TextField(current), value)) {
        decoded_[current] = true;
        return nullptr;
      }
      return json::scan_detail::TakeValue(s, i, value);
    };
    return json::ScanObjectWith(payload, take, [&](std::string_view, std::string_view value) {
      if (current != kMemberCount && !found_[current]) {
        found_[current] = true;
        text_[current] = value;
      }
      return true;
    });
  }

  // After a scan that failed: the texts it decoded before the fault are not kept.
  void ForgetDecodedTexts() {
    for (unsigned m = 0; m < kMemberCount; ++m) {
      if (decoded_[m]) TextField(static_cast<Member>(m)).clear();
    }
  }

  void ReadTexts() {
    for (const Member m : {kType, kServ, kValT, kCorid, kRespTo, kSrc, kCtime, kUid}) ReadText(m);
  }

  // "val" by the value type; false when the decoder returns no record.
  bool ReadVal() {
    if (!val_t_is_string_) {
      // The lookup error of "val_t" is the pending one; "val" is not read.
      pending_ = found_[kValT] ? MemberError("val_t", "is not a string") : MemberError("val_t", "not found");
      return true;
    }
    const Kind kind = KindOf(msg_.ValueType);
    if (kind == Kind::kNone) return true;
    Repair(kVal);
    if (IsMapKind(kind) || IsListKind(kind)) return ReadContainer(kind);
    ReadScalar(kind);
    return true;
  }

  // "props": each member's text; false when it is present, not null and not a
  // well-formed object.
  bool ReadProps() {
    if (!found_[kProps]) return true;
    Repair(kProps);
    const std::string_view text = text_[kProps];
    if (text == "null") return true;
    if (text.front() != '{') {
      fatal_ = MemberError("props", json::CheckValue(text) ? "is malformed" : "is not an object");
      return false;
    }
    return ReadProps(text);
  }

  // The decoder's error: damage in a member read first, then the pending error, then
  // the note of repaired bytes.
  Status Outcome() {
    if (!broken_.ok()) {
      msg_.Damage = broken_.message();
      return broken_;
    }
    if (!pending_.ok()) return pending_;
    return repair_note_;
  }

  const Error& fatal() const { return fatal_; }

 private:
  void Broken(Member m, const char* why) {
    if (broken_.ok()) broken_ = MemberError(kMemberNames[m], StrCat("is malformed: ", why));
  }

  void Repair(Member m) {
    if (utf8_clean_ || !found_[m] || simdjson::validate_utf8(text_[m].data(), text_[m].size())) return;
    if (!repaired_) repaired_ = std::make_unique<std::string[]>(kMemberCount);
    json::CopyRepairingUtf8(text_[m], repaired_[m]);
    text_[m] = repaired_[m];
    if (repair_note_.ok()) {
      repair_note_ = MemberError(kMemberNames[m], "is not valid UTF-8: each bad byte reads as U+FFFD");
    }
  }

  void ReadText(Member m) {
    if (!found_[m]) return;
    if (decoded_[m]) {
      if (m == kValT) val_t_is_string_ = true;
      return;
    }
    Repair(m);
    std::string& field = TextField(m);
    const std::string_view text = text_[m];
    if (IsString(text)) {
      if (const char* why = json::ReadString(text, field)) {
        field.clear();
        Broken(m, why);
      } else if (m == kValT) {
        val_t_is_string_ = true;
      }
      return;
    }
    // Not a string: the field stays empty; broken JSON there is still damage.
    if (const char* why = json::CheckValue(text)) Broken(m, why);
  }

  std::string& TextField(Member m) {
    switch (m) {
      case kType: return msg_.Type;
      case kServ: return msg_.Service;
      case kValT: return msg_.ValueType;
      case kCorid: return msg_.CorrelationID;
      case kRespTo: return msg_.ResponseToTopic;
      case kSrc: return msg_.Source;
      case kCtime: return msg_.CreationTime;
      default: return msg_.UID;
    }
  }

  // A scalar "val" that is not what its type wants: the zero value stays, the error is
  // pending, and text that is not JSON at all is damage besides.
  void WrongScalar(std::string_view what) {
    pending_ = MemberError("val", what);
    if (const char* why = json::CheckValue(text_[kVal])) Broken(kVal, why);
  }

  void ReadScalar(Kind kind) {
    const std::string_view text = text_[kVal];
    const bool present = found_[kVal];
    const bool number = present && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'));
    switch (kind) {
      case Kind::kString: {
        auto& s = msg_.Value.emplace<std::string>();
        if (!present) {
          pending_ = MemberError("val", "not found");
        } else if (!IsString(text)) {
          WrongScalar("is not a string");
        } else if (const char* why = json::ReadString(text, s)) {
          s.clear();
          pending_ = MemberError("val", StrCat("is malformed: ", why));
          Broken(kVal, why);
        }
        return;
      }
      case Kind::kInt: {
        int64_t n = 0;
        // Only a plain integer literal: 5.0 and 1e3 are not integers on the wire.
        if (!present) {
          pending_ = MemberError("val", "not found");
        } else if (!number || !json::ParseInt64(text, n)) {
          n = 0;
          WrongScalar(StrCat("is not a 64-bit integer: ", text));
        }
        msg_.Value = n;
        return;
      }
      case Kind::kFloat: {
        double d = 0;
        if (!present) {
          pending_ = MemberError("val", "not found");
        } else if (!number) {
          WrongScalar("is not a number");
        } else if (!json::IsJsonNumber(text) || !json::ParseFiniteDouble(text, d)) {
          d = 0;
          WrongScalar(StrCat("is not a 64-bit number: ", text));
        }
        msg_.Value = d;
        return;
      }
      case Kind::kBool:
        msg_.Value = false;
        if (!present) {
          pending_ = MemberError("val", "not found");
        } else if (text == "true" || text == "false") {
          msg_.Value = text == "true";
        } else {
          WrongScalar("is not a boolean");
        }
        return;
      default:  // "object": the raw text, decoded only when a consumer asks for it
        if (!present) {
          pending_ = MemberError("val", "not found");
        } else if (const char* why = CheckRawValue(text)) {
          pending_ = MemberError("val", StrCat("is malformed: ", why));
          Broken(kVal, why);
        } else {
          // A string keeps the characters between its quotes, escapes as received.
          msg_.ValueObj.assign(IsString(text) ? Unquoted(text) : text);
        }
        return;
    }
  }

  bool ReadContainer(Kind kind) {
    if (!found_[kVal]) {
      fatal_ = MemberError("val", "not found");
      return false;
    }
    const std::string_view text = text_[kVal];
    const char open = IsMapKind(kind) ? '{' : '[';
    if (text.front() != open) {
      const bool json = json::CheckValue(text) == nullptr;
      fatal_ = MemberError("val", !json ? "is malformed" : open == '{' ? "is not an object" : "is not an array");
      return false;
    }
    switch (kind) {
      case Kind::kIntMap: return ReadMap(kVal, msg_.Value.emplace<std::map<std::string, int64_t>>(), pending_);
      case Kind::kStrMap: return ReadMap(kVal, msg_.Value.emplace<std::map<std::string, std::string>>(), pending_);
      case Kind::kBoolMap: return ReadMap(kVal, msg_.Value.emplace<std::map<std::string, bool>>(), pending_);
      case Kind::kFloatMap: return ReadMap(kVal, msg_.Value.emplace<std::map<std::string, double>>(), pending_);
      case Kind::kIntList: return ReadList(msg_.Value.emplace<std::vector<int64_t>>());
      case Kind::kStrList: return ReadList(msg_.Value.emplace<std::vector<std::string>>());
      case Kind::kBoolList: return ReadList(msg_.Value.emplace<std::vector<bool>>());
      default: return ReadList(msg_.Value.emplace<std::vector<double>>());
    }
  }

  // A map in document order; each conversion's outcome replaces `pending`, so the last
  // member decides it. Broken JSON anywhere in it leaves no record.
  template <class T>
  bool ReadMap(Member m, std::map<std::string, T>& out, Status& pending) {
    std::string name;
    std::string decoded;
    const char* broken = nullptr;
    const char* why = json::ScanObject(text_[m], [&](std::string_view key, std::string_view value) {
      if ((broken = json::ReadString(std::string_view(key.data() - 1, key.size() + 2), name)) ||
          (broken = CheckElement(value, decoded))) {
        return false;
      }
      T item{};
      pending = Convert(value, decoded, item);
      out.insert_or_assign(std::move(name), std::move(item));
      return true;
    });
    if (why == nullptr) why = broken;
    if (why == nullptr) return true;
    fatal_ = MemberError(kMemberNames[m], StrCat("is malformed: ", why));
    return false;
  }

  // "props" in document order: the members are gathered in a scratch list whose
  // storage the thread keeps, then sorted into the record's props with one allocation.
  bool ReadProps(std::string_view text) {
    // Storage kept per thread for the usual handful of members; a rare larger list
    // gives its storage back.
    constexpr std::size_t kKeptMembers = 64;
    thread_local std::vector<Props::value_type> scratch;
    scratch.clear();
    std::string decoded;
    const char* broken = nullptr;
    const char* why = json::ScanObject(text, [&](std::string_view key, std::string_view value) {
      auto& member = scratch.emplace_back();
      if ((broken = json::ReadString(std::string_view(key.data() - 1, key.size() + 2), member.first)) ||
          (broken = CheckElement(value, decoded))) {
        return false;
      }
      (void)Convert(value, decoded, member.second);  // a text conversion never fails
      return true;
    });
    if (why == nullptr) why = broken;
    if (why == nullptr) msg_.Properties = Props::FromUnordered(scratch);
    scratch.clear();
    if (scratch.capacity() > kKeptMembers) std::vector<Props::value_type>().swap(scratch);
    if (why == nullptr) return true;
    fatal_ = MemberError("props", StrCat("is malformed: ", why));
    return false;
  }

  // A list: every element converted and appended; conversion failures count for
  // nothing but the element's zero value.
  template <class T>
  bool ReadList(std::vector<T>& out) {
    std::string decoded;
    const char* broken = nullptr;
    const char* why = json::ScanArray(text_[kVal], [&](std::string_view value) {
      if ((broken = CheckElement(value, decoded))) return false;
      T item{};
      (void)Convert(value, decoded, item);
      out.push_back(std::move(item));
      return true;
    });
    if (why == nullptr) why = broken;
    if (why == nullptr) return true;
    fatal_ = MemberError("val", StrCat("is malformed: ", why));
    return false;
  }

  VeskMessage& msg_;
  bool found_[kMemberCount] = {};
  bool decoded_[kMemberCount] = {};  // text members already decoded by the scan
  MemberText text_[kMemberCount];  // valid where found_
  std::unique_ptr<std::string[]> repaired_;  // copies with U+FFFD, made only when needed
  bool utf8_clean_ = true;
  bool val_t_is_string_ = false;
  Status pending_;      // the lookup and conversion error the decoder returns
  Status broken_;       // the first member read that is not well-formed
  Status repair_note_;  // the first member read whose bad UTF-8 was replaced
  Error fatal_;         // why no record is returned
};

}  // namespace

DecodedMessage NewMessageFromBytes(std::string_view payload) {
  return NewMessageFromBytesInto(payload, std::make_shared<VeskMessage>());
}

DecodedMessage NewMessageFromBytesInto(std::string_view payload, std::shared_ptr<VeskMessage> msg) {
  Decoding decoding(*msg);
  if (!simdjson::validate_utf8(payload.data(), payload.size())) decoding.NoteInvalidUtf8();
  if (const char* why = decoding.Scan(payload)) {
    // The top level cannot be read: every lookup fails, "val_t"'s failure is kept.
    decoding.ForgetDecodedTexts();
    const bool object = std::string_view(why) != "not a JSON object";
    const std::string what = object ? StrCat("payload is malformed: ", why) : "payload is not a JSON object";
    msg->Damage = what;
    return {std::move(msg), MemberError("val_t", StrCat("not found: ", what))};
  }
  decoding.ReadTexts();
  if (!decoding.ReadVal() || !decoding.ReadProps()) return {nullptr, decoding.fatal()};
  Status error = decoding.Outcome();
  return {std::move(msg), std::move(error)};
}

}  // namespace vesk
