/*
 * Reads JSON text into plain records and checks which fields are filled, left alone or refused.
 * Unmarshal parses the text and passes the value to the ReadInto overload for the record, where a
 * FieldReader takes one key and field after another and gives a single status at the end. Record
 * has a field of each supported shape and nests Inner, so one read also passes through optionals,
 * lists and maps.
 */
#include "vesklib/json/read.h"

#include <gtest/gtest.h>

namespace vesk::json {
namespace {

struct Inner {
  int32_t Id = 0;
  std::string Name;
};

Status ReadInto(const JsonValue& v, Inner& out) {
  // Each call returns the reader, so fields can be chained. The name given here starts the error
  // text, as in "Inner.id".
  return FieldReader(v, "Inner")("id", out.Id)("name", out.Name).status();
}

struct Record {
  std::string PartnerID;
  bool Enabled = false;
  int64_t Count = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Limits;
  std::optional<Inner> Child;
  // JSON keys are strings, so "3" and "-1" are converted to integers here, and a key such as "x"
  // fails the read.
  std::map<int32_t, Inner> ById;
  JsonValue Extra;
};

Status ReadInto(const JsonValue& v, Record& out) {
  return FieldReader(v, "Record")("partner_id", out.PartnerID)("enabled", out.Enabled)("count", out.Count)(
             "ratio", out.Ratio)("tags", out.Tags)("limits", out.Limits)("child", out.Child)("by_id", out.ById)(
             "extra", out.Extra)
      .status();
}

JsonObject Object(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value() && v->is_object()) << text;
  // Bad text fails the test through the check above, and the empty object then avoids using a
  // value that is not there.
  return v && v->is_object() ? v->as_object() : JsonObject{};
}

TEST(FindMember, ExactElseIgnoringCase) {
  // "Name" and "name" differ only in case, which shows the exact match winning: "name" finds 2.
  // "NAME" has no exact match and falls back to the member holding 1.
  const JsonObject obj = Object(R"({"Name":1,"name":2,"partner_ID":3,"x":4})");
  struct Case {
    const char* key;
    const char* found;  // JSON text of the member found, nullptr for none
  } cases[] = {
      {"name", "2"},       {"Name", "1"}, {"NAME", "1"}, {"partner_id", "3"}, {"PARTNER_ID", "3"},
      {"X", "4"},          {"y", nullptr}, {"partner", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    const JsonValue* v = FindMember(obj, c.key);
    if (c.found == nullptr) {
      EXPECT_EQ(v, nullptr) << c.key;
    } else {
      ASSERT_NE(v, nullptr) << c.key;
      EXPECT_EQ(ToJson(*v), c.found) << c.key;
    }
  }
  // Only ASCII letters fold.
  const JsonObject accented = Object("{\"\u00c9t\":1}");
  // The two letters are the upper and lower case of the same accented character, so a match here
  // would mean folding beyond ASCII.
  EXPECT_EQ(FindMember(accented, "\u00e9t"), nullptr);
}

TEST(Unmarshal, FillsRecordMatchingKeysLoosely) {
  Record r;
  r.Count = 99;  // a null member leaves the field as it was
  const char* text = R"({"PARTNER_ID":"p-1","Enabled":true,"count":null,"ratio":0.25,"tags":["a","b"],)"
                     R"("limits":{"x":5},"child":{"ID":7,"name":"kid"},"by_id":{"3":{"id":3},"-1":{"name":"n"}},)"
                     R"("extra":{"k":[1,2]},"unknown":{"ignored":true}})";
  ASSERT_TRUE(Unmarshal(text, r).ok());
  EXPECT_EQ(r.PartnerID, "p-1");
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Count, 99);
  EXPECT_EQ(r.Ratio, 0.25);
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Limits, (std::map<std::string, int64_t>{{"x", 5}}));
  ASSERT_TRUE(r.Child.has_value());
  EXPECT_EQ(r.Child->Id, 7);
  EXPECT_EQ(r.Child->Name, "kid");
  ASSERT_EQ(r.ById.size(), 2u);
  EXPECT_EQ(r.ById.at(3).Id, 3);
  EXPECT_EQ(r.ById.at(-1).Name, "n");
  EXPECT_EQ(ToJson(r.Extra), R"({"k":[1,2]})");

  // Null acts by field type: it empties an optional or a list, but leaves a number such as Count
  // as it was. A key that is absent changes nothing.
  Record cleared = r;
  ASSERT_TRUE(Unmarshal(R"({"child":null,"tags":null})", cleared).ok());
  EXPECT_FALSE(cleared.Child.has_value());
  EXPECT_TRUE(cleared.Tags.empty());
  EXPECT_EQ(cleared.PartnerID, "p-1");
}

TEST(Unmarshal, WrongTypesFailTheRead) {
  struct Case {
    const char* text;
    // Only part of the message is compared. Nested errors carry the path from the outside in, as
    // in "Record.child: Inner.id". The range cases use 9223372036854775808, one more than a signed
    // 64-bit integer holds, and 3000000000, which is above the 32-bit limit of 2147483647.
    const char* error_part;
  } cases[] = {
      {R"({"partner_id":5})", "Record.partner_id: json: cannot read number as string"},
      {R"({"enabled":"true"})", "Record.enabled: json: cannot read string as bool"},
      {R"({"count":1.5})", "Record.count: json: cannot read number 1.5 as a 64-bit integer"},
      {R"({"count":9223372036854775808})", "as a 64-bit integer"},
      {R"({"count":"7"})", "cannot read string as integer"},
      {R"({"ratio":"0.5"})", "cannot read string as number"},
      {R"({"tags":"a"})", "cannot read string as array"},
      {R"({"tags":["a",1]})", "cannot read number as string"},
      {R"({"limits":[1]})", "cannot read array as object"},
      {R"({"child":{"id":3000000000}})", "Record.child: Inner.id: json: cannot read number 3000000000 as a 32-bit integer"},
      {R"({"child":[]})", "cannot read array as object (Inner)"},
      {R"({"by_id":{"x":{}}})", "cannot read object key \"x\" as a number"},
      {R"([1])", "cannot read array as object (Record)"},
      {R"({"partner_id":)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    Record r;
    Status st = Unmarshal(c.text, r);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.message().find(c.error_part), std::string::npos) << c.text << " -> " << st.message();
  }
}

TEST(FieldReader, NullRecordIsNothingToDo) {
  Record r;
  r.PartnerID = "keep";
  auto v = Parse("null");
  ASSERT_TRUE(v.has_value());
  FieldReader reader(*v, "Record");
  // A null in place of the whole record is read as absent: the status is still ok and the fields
  // keep their values, unlike an array, which is an error.
  EXPECT_FALSE(reader.present());
  EXPECT_TRUE(ReadInto(*v, r).ok());
  EXPECT_EQ(r.PartnerID, "keep");
}

}  // namespace
}  // namespace vesk::json
