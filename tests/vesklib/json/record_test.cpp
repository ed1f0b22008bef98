/*
 * Tests how structs turn into JSON and back through the descriptions their JsonFields overloads
 * give. Most of the work runs through Reencode, which parses a text, reads it into a default
 * record and writes that record again, so one expected string covers both directions or the error
 * that stopped them. The other tests go round that helper where it can't show the point: pointer
 * members that are only written, the state a failed read leaves behind, and a writer that must
 * fail.
 */
#include "vesklib/json/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::json {
namespace {

struct Part {
  int32_t Id = 0;
  std::string Name;
  bool operator==(const Part&) const = default;
};
// The parameter carries only the type, so the description is reached without a Part object, and
// being constexpr it can be built at compile time.
constexpr auto JsonFields(std::type_identity<Part>) {
  return Record<Part>("Part", Field("id", &Part::Id), Field("name", &Part::Name));
}

// Members declared in another order than they are written, one of each kind.
struct Sample {
  std::string Text;
  bool Flag = false;
  int32_t Small = 0;
  int64_t Big = 0;
  double Ratio = 0;
  std::optional<std::string> Maybe;
  std::vector<Part> Parts;
  std::map<std::string, std::string> Labels;
  std::map<int32_t, JsonValue> ById;
  JsonValue Free;
  Part Child;
  std::optional<std::vector<std::string>> Tags;
};
constexpr auto JsonFields(std::type_identity<Sample>) {
  // The order of this list is the order of the output, so moving an entry changes the expected
  // texts below. Field writes its member even when empty, as null for an absent optional, while
  // OmitEmpty drops the key for false, 0 or an empty container.
  return Record<Sample>("Sample", Field("child", &Sample::Child), Field("text", &Sample::Text),
                        Field("maybe", &Sample::Maybe), Field("tags", &Sample::Tags), Field("free", &Sample::Free),
                        OmitEmpty("flag", &Sample::Flag), OmitEmpty("small", &Sample::Small),
                        OmitEmpty("big", &Sample::Big), OmitEmpty("ratio", &Sample::Ratio),
                        OmitEmpty("parts", &Sample::Parts), OmitEmpty("labels", &Sample::Labels),
                        OmitEmpty("by_id", &Sample::ById));
}

// The same free-form member, held with its numbers as floats.
struct Floats {
  JsonValue Free;
  std::optional<JsonObject> Map;
};
constexpr auto JsonFields(std::type_identity<Floats>) {
  // FloatNumbers overrides the mode the text was parsed with: under kExactIntegers,
  // 1734567890123456789 still comes back as 1734567890123456800, the shortest text of the nearest
  // double. It reaches numbers nested inside Map as well.
  return Record<Floats>("Floats", Field("free", &Floats::Free), Field("map", &Floats::Map)).FloatNumbers();
}

struct Holder {
  const Part* Target = nullptr;
  const Part* Maybe = nullptr;
};
constexpr auto JsonFields(std::type_identity<Holder>) {
  return Record<Holder>("Holder", Field("target", &Holder::Target), OmitEmpty("maybe", &Holder::Maybe));
}

// A writer failure is recorded without ending the test, and the text written so far is still
// returned. A test that wants the writer to fail must therefore use Writer directly.
template <class R>
std::string Encode(const R& record) {
  std::string out;
  Writer w(out);
  WriteJson(w, record);
  EXPECT_TRUE(w.ok()) << w.error();
  return out;
}

enum class Kind { kSample, kPart, kFloats };

// Reads `text` into a fresh record of `kind` and writes it again; the read error's text
// on failure.
std::string Reencode(Kind kind, std::string_view text, NumberMode mode) {
  auto parsed = Parse(text, mode);
  // The "parse: " prefix keeps invalid text apart from a ReadInto failure, which gets "error: ",
  // so a case can't pass by failing at the wrong stage.
  if (!parsed) return "parse: " + parsed.error().message();
  // Generic, so that one body serves the three record types; the record is taken by value, and
  // each call starts from the defaults passed in the switch.
  auto again = [&](auto record) -> std::string {
    if (Status st = ReadInto(*parsed, record); !st.ok()) return "error: " + st.message();
    return Encode(record);
  };
  switch (kind) {
    case Kind::kSample:
      return again(Sample{});
    case Kind::kPart:
      return again(Part{});
    case Kind::kFloats:
      return again(Floats{});
  }
  return "unknown kind";
}

// Only the five members listed with Field appear. The child is a whole object rather than null
// because Part is held by value and its own two members are also listed with Field.
constexpr char kEmptySample[] =
    R"({"child":{"id":0,"name":""},"text":"","maybe":null,"tags":null,"free":null})";

TEST(RecordTest, DescriptionRulesWriteAndRead) {
  constexpr NumberMode kFloat = NumberMode::kFloat;
  constexpr NumberMode kExact = NumberMode::kExactIntegers;
  // Ids are sorted as text, so -1, 9, 10, 100 come out as "-1", "10", "100", "9". The keys "01"
  // and "1" both read as 1, and "01" sorts first, so its value stays. Errors gain one "Record.key:
  // " step per level, as in "Sample.child: Part.id: ".
  const struct {
    const char* name;
    Kind kind;
    NumberMode mode;
    const char* in;
    const char* out;
  } cases[] = {
      {"empty record: listed order, absent as null, empty members left out",
       Kind::kSample, kFloat, "{}", kEmptySample},
      {"every member set, written in the listed order",
       Kind::kSample, kFloat,
       R"({"by_id":{"2":true},"labels":{"b":"2","a":"1"},"parts":[{"id":1}],"ratio":0.5,"big":9007199254740993,)"
       R"("small":-3,"flag":true,"free":[1,"x"],"tags":[],"maybe":"m","text":"t","child":{"name":"c"}})",
       R"({"child":{"id":0,"name":"c"},"text":"t","maybe":"m","tags":[],"free":[1,"x"],"flag":true,"small":-3,)"
       R"("big":9007199254740993,"ratio":0.5,"parts":[{"id":1,"name":""}],"labels":{"a":"1","b":"2"},)"
       R"("by_id":{"2":true}})"},
      {"keys match exactly, else ignoring case; unknown keys ignored",
       Kind::kPart, kFloat, R"({"NAME":"upper","name":"exact","ID":4,"x":1})",
       R"({"id":4,"name":"exact"})"},
      {"null members leave fields as they are", Kind::kSample, kFloat,
       R"({"text":null,"maybe":null,"parts":null,"child":null,"free":null})", kEmptySample},
      {"a null record is nothing to read", Kind::kPart, kFloat, "null",
       R"({"id":0,"name":""})"},
      {"ids written in the order of their text", Kind::kSample, kFloat,
       R"({"by_id":{"9":1,"100":2,"-1":3,"10":null}})",
       R"({"child":{"id":0,"name":""},"text":"","maybe":null,"tags":null,"free":null,)"
       R"("by_id":{"-1":3,"10":null,"100":2,"9":1}})"},
      {"of two keys that read as the same id, the first in byte order is kept",
       Kind::kSample, kFloat, R"({"by_id":{"1":"one","01":"zero-one"}})",
       R"({"child":{"id":0,"name":""},"text":"","maybe":null,"tags":null,"free":null,"by_id":{"1":"zero-one"}})"},
      {"free-form numbers kept as parsed",
       Kind::kSample, kExact,
       R"({"free":{"big":1734567890123456789,"f":1.0}})",
       R"({"child":{"id":0,"name":""},"text":"","maybe":null,"tags":null,"free":{"big":1734567890123456789,"f":1}})"},
      {"free-form numbers held as floats where the record says so",
       Kind::kFloats, kExact,
       R"({"free":[1734567890123456789],"map":{"n":{"m":-9223372036854775809}}})",
       R"({"free":[1734567890123456800],"map":{"n":{"m":-9223372036854776000}}})"},
      {"wrong type names the record and the key", Kind::kSample, kFloat,
       R"({"text":"ok","child":{"id":"5"}})", "error: Sample.child: Part.id: json: cannot read string as integer"},
      {"a record that is not an object", Kind::kSample, kFloat, "[1]",
       "error: json: cannot read array as object (Sample)"},
      {"a list member that is not an array", Kind::kSample, kFloat,
       R"({"parts":{}})", "error: Sample.parts: json: cannot read object as array"},
      {"an id key that is not a number", Kind::kSample, kFloat,
       R"({"by_id":{"x":1}})", "error: Sample.by_id: json: cannot read object key \"x\" as a number"},
      {"an id key out of the 32-bit range", Kind::kSample, kFloat,
       R"({"by_id":{"4294967296":1}})",
       "error: Sample.by_id: json: cannot read object key \"4294967296\" as a number"},
      {"an empty id key", Kind::kSample, kFloat, R"({"by_id":{"":1}})",
       "error: Sample.by_id: json: cannot read object key \"\" as a number"},
      {"an integer too large for its member", Kind::kSample, kFloat,
       R"({"small":3000000000})", "error: Sample.small: json: cannot read number 3000000000 as a 32-bit integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reencode(c.kind, c.in, c.mode), c.out) << c.name;
  }
}

TEST(RecordTest, PointersAreWrittenAsTheirTargetOrNull) {
  // Holder stores plain pointers, so this object has to outlive the records built from it.
  const Part part{7, "p"};
  // Both pointers are null here: the one listed with Field is written as null, the one listed with
  // OmitEmpty vanishes.
  EXPECT_EQ(Encode(Holder{}), R"({"target":null})");
  EXPECT_EQ(Encode(Holder{&part, &part}), R"({"target":{"id":7,"name":"p"},"maybe":{"id":7,"name":"p"}})");
}

TEST(RecordTest, ReadingKeepsTheFirstErrorAndWhatWasReadBefore) {
  auto parsed = Parse(R"({"child":{"id":2},"text":5,"maybe":"later"})");
  ASSERT_TRUE(parsed.has_value());
  Sample s;
  EXPECT_EQ(ReadInto(*parsed, s).message(), "Sample.text: json: cannot read number as string");
  // Child stands before text and maybe after it, both in the description and in the input. The
  // read stops at text, so the id is already set while Maybe is never reached.
  EXPECT_EQ(s.Child.Id, 2);
  EXPECT_FALSE(s.Maybe.has_value());
}

TEST(RecordTest, UnwritableNumberFailsTheWriter) {
  Sample s;
  // JSON has no form for NaN, so the failure has to show in ok() after writing.
  s.Ratio = std::nan("");
  std::string out;
  Writer w(out);
  WriteJson(w, s);
  EXPECT_FALSE(w.ok());
}

}  // namespace
}  // namespace vesk::json
