/*
 * Tests the text the writer produces: string escaping, number formatting, and the structure built
 * by chained Writer calls. Strings and numbers are first checked through the free functions
 * AppendString and AppendDouble, then as members and elements of whole documents. The parser
 * serves as a second check that the output is valid JSON and reads back unchanged. Number
 * formatting is also compared with a real JavaScript engine when one is installed, using bit
 * patterns so that no decimal conversion comes between the two.
 */
#include "vesklib/json/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vesklib/json/value.h"

namespace vesk::json {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string Number(double v) {
  std::string out;
  EXPECT_TRUE(AppendDouble(out, v)) << v;
  return out;
}

TEST(AppendString, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "abc 123", R"("abc 123")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"html characters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"DEL and slash kept", "\x7f/", "\"\x7f/\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid multi-byte kept", "\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"invalid lead byte", "\xff", R"("\ufffd")"},
      {"truncated sequence at end", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated sequence mid-text", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"overlong two-byte form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte form", "\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"valid after invalid", "\xff\u00e9", "\"\\ufffd\u00e9\""},
  };
  for (const auto& c : cases) {
    const std::string out = Quoted(c.in);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_TRUE(IsValidJson(out)) << c.name << ": " << out;
  }
}

// Every control character is escaped in a form that reads back to itself.
TEST(AppendString, ControlCharactersRoundTrip) {
  for (int c = 0; c < 0x20; ++c) {
    const std::string in(1, static_cast<char>(c));
    const std::string out = Quoted(in);
    auto back = Parse(out);
    ASSERT_TRUE(back.has_value()) << c << ": " << out;
    EXPECT_EQ(back->as_string(), in) << c;
  }
}

TEST(AppendDouble, ShortestForm) {
  // Pins both switches to exponent form: 1e-6 is still written as 0.000001 but 1e-7 is not, and
  // 1e20 is written out in full while 1e21 becomes 1e+21.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {-2.5e-8, "-2.5e-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Number(c.v), c.want) << c.want;
}

TEST(AppendDouble, NonFiniteAppendsNothing) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // Starts non-empty to show that a refused number leaves the earlier text untouched.
    std::string out = "x";
    EXPECT_FALSE(AppendDouble(out, v));
    EXPECT_EQ(out, "x");
  }
}

// The float form agrees with JavaScript's Number-to-string, which uses the same
// shortest digits and the same exponent thresholds.
TEST(AppendDouble, MatchesJavaScriptNumberToString) {
  const char* node = "/usr/bin/node";
  if (::access(node, X_OK) != 0) GTEST_SKIP() << "node is not installed";

  // A fixed seed makes every run test the same numbers, so a mismatch can be reproduced.
  std::mt19937_64 rng(20240611);
  std::vector<double> values;
  const auto add = [&](double v) {
    // JavaScript prints -0 as "0"; the writer keeps the sign, as the wire form does.
    if (std::isfinite(v) && !(v == 0 && std::signbit(v))) values.push_back(v);
  };
  for (int i = 0; i < 2000; ++i) {  // any bit pattern: every exponent and mantissa
    uint64_t bits = rng();
    double v;
    // Copies the bits instead of converting the integer's value; NaN and infinity patterns that
    // arise this way are dropped by add.
    std::memcpy(&v, &bits, sizeof v);
    add(v);
  }
  std::uniform_int_distribution<int> digits(1, 17), exponent(-27, 27);
  for (int i = 0; i < 2500; ++i) {  // decimal values around the exponent-form thresholds
    std::string text = rng() % 2 ? "-" : "";
    const int n = digits(rng);
    // The first digit is drawn from 1 to 9, so the text has exactly n significant digits.
    for (int d = 0; d < n; ++d) text.push_back(static_cast<char>('0' + (d == 0 ? 1 + rng() % 9 : rng() % 10)));
    // Shifts the exponent so that the drawn one belongs to the first digit: with digits 472 and a
    // drawn exponent of 5, the text is 472e3, which is 4.72e5.
    text += "e" + std::to_string(exponent(rng) - n + 1);
    add(std::strtod(text.c_str(), nullptr));
  }
  // The random shift of 0 to 63 bits spreads the integers over all magnitudes; without it nearly
  // all would be close to the top of the range.
  for (int i = 0; i < 500; ++i) add(static_cast<double>(static_cast<int64_t>(rng() >> (rng() % 64))));
  for (double edge : {1e21, 1e-6, 1e-7, 5e-324, DBL_MAX, DBL_MIN, 0.1, 1.0}) {
    add(edge);
    add(std::nextafter(edge, 0));
    // The step up from DBL_MAX is infinity, which add filters out.
    add(std::nextafter(edge, INFINITY));
  }

  lumetra::testsupport::TempDir tmp("lumetra_float");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.str();
  const std::string in_path = dir + "/in.txt", out_path = dir + "/out.txt";
  {
    // The enclosing block closes the stream, so everything is flushed to disk before node reads
    // the file.
    std::ofstream in(in_path);
    char hex[32];
    for (double v : values) {
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      // Sixteen digits with leading zeros, highest byte first, because the script fills an 8-byte
      // buffer from them and reads it as big-endian.
      std::snprintf(hex, sizeof hex, "%016llx\n", static_cast<unsigned long long>(bits));
      in << hex;
    }
  }
  // This text goes inside double quotes on a shell command line, so it must use single quotes only
  // and avoid characters the shell expands there, such as $ and backticks.
  const std::string script =
      "const lines=require('fs').readFileSync(0,'utf8').trim().split('\\n');"
      "const b=Buffer.alloc(8);"
      "process.stdout.write(lines.map(h=>{b.write(h,'hex');return String(b.readDoubleBE(0));}).join('\\n')+'\\n');";
  const std::string command = std::string(node) + " -e \"" + script + "\" < " + in_path + " > " + out_path;
  const int rc = std::system(command.c_str());
  std::ifstream out(out_path);
  std::vector<std::string> js;
  for (std::string line; std::getline(out, line);) js.push_back(line);
  // Cleaned up before the assertions, since a failing ASSERT returns from the test at once. The
  // directory can only be removed once both files are gone.
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  ::rmdir(dir.c_str());
  ASSERT_EQ(rc, 0) << command;
  // Has to hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(js.size(), values.size());

  int mismatches = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string ours = Number(values[i]);
    // Every mismatch is counted, but only the first ten are printed; the total is checked after
    // the loop.
    if (ours != js[i] && ++mismatches <= 10) {
      ADD_FAILURE() << "writer " << ours << " vs JavaScript " << js[i];
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << values.size() << " numbers";
}

TEST(Writer, CompactStructureAndSeparators) {
  std::string out;
  Writer w(out);
  // A value follows its Key, and the commas come from the writer alone, also between nested
  // containers. Raw inserts its text unchanged. The smallest int64 is spelled as a subtraction
  // because 9223372036854775808 does not fit the type before the minus sign is applied.
  w.BeginObject()
      .Member("s", "x")
      .Member("i", int64_t{-9223372036854775807 - 1})
      .Member("n", int32_t{7})
      .Member("d", 2.0)
      .Member("b", false)
      .Key("u")
      .Uint(18446744073709551615ULL)
      .Key("null")
      .Null()
      .Key("raw")
      .Raw(R"({"k":[1]})")
      .Key("list")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Int(1)
      .String("<")
      .EndArray()
      .EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out,
            R"({"s":"x","i":-9223372036854775808,"n":7,"d":2,"b":false,"u":18446744073709551615,"null":null,)"
            R"("raw":{"k":[1]},"list":[{},[],1,"\u003c"]})");
  EXPECT_TRUE(IsValidJson(out));
}

TEST(Writer, NonFiniteNumberFailsTheWriter) {
  std::string out;
  Writer w(out);
  w.BeginArray().Double(1.5).Double(std::numeric_limits<double>::quiet_NaN()).Double(
      std::numeric_limits<double>::infinity());
  w.EndArray();
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "json: unsupported value: NaN");  // the first failure is kept
  // Each unwritable number leaves null in its place, so the array keeps its shape even though ok()
  // is false.
  EXPECT_EQ(out, "[1.5,null,null]");

  std::string other;
  Writer w2(other);
  // Callers can also report their own error; as with a bad number, the second message does not
  // replace the first.
  w2.Fail("record: bad field");
  w2.Fail("later");
  EXPECT_FALSE(w2.ok());
  EXPECT_EQ(w2.error(), "record: bad field");
}

}  // namespace
}  // namespace vesk::json
