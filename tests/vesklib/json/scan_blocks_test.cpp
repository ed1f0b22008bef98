#include "vesklib/json/scan_blocks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vesklib/json/scan.h"

namespace vesk::json::scan_detail {
namespace {

bool SameMasks(const BlockMasks& a, const BlockMasks& b) {
  return a.quotes == b.quotes && a.backslashes == b.backslashes && a.opens == b.opens && a.closes == b.closes;
}

// The vector classifier and the word-at-a-time one (the hub's, where there is no vector
// unit) give the same masks, byte for byte, for every byte value at every place.
TEST(ClassifyBlock, VectorAndPortableAgreeOnEveryByteAtEveryPlace) {
  for (int place = 0; place < 64; ++place) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string block(64, 'a');
      block[place] = static_cast<char>(byte);
      const BlockMasks m = ClassifyBlockPortable(block.data());
      ASSERT_TRUE(SameMasks(ClassifyBlock(block.data()), m)) << place << " " << byte;
      const uint64_t bit = uint64_t{1} << place;
      EXPECT_EQ(m.quotes, byte == '"' ? bit : 0);
      EXPECT_EQ(m.backslashes, byte == '\\' ? bit : 0);
      EXPECT_EQ(m.opens, byte == '{' || byte == '[' ? bit : 0);
      EXPECT_EQ(m.closes, byte == '}' || byte == ']' ? bit : 0);
    }
  }
  // Neighbours that are all special at once, where a borrow between bytes would show.
  std::mt19937 random(7);
  const char specials[] = {'"', '\\', '{', '}', '[', ']', '\0', '\x7f', '\x80', '\xff', ' ', 'Z', 'z'};
  for (int round = 0; round < 2000; ++round) {
    std::string block(64, ' ');
    for (char& c : block) c = specials[random() % sizeof specials];
    ASSERT_TRUE(SameMasks(ClassifyBlock(block.data()), ClassifyBlockPortable(block.data()))) << block;
  }
}

TEST(PrefixXor, MarksTheInsideOfEachString) {
  // Quotes at 1 and 4, and at 6 with no closing one in the block.
  const uint64_t quotes = (1u << 1) | (1u << 4) | (1u << 6);
  const uint64_t inside = PrefixXor(quotes);
  EXPECT_EQ(inside & 0xFF, 0b11001110u);
  EXPECT_EQ(inside >> 63, 1u);  // the last string runs on into the next block
}

// Where the block view answers, it gives the byte walk's end; where it cannot be certain
// it says so. The cases put strings, brackets and escapes on both sides of the 64-byte
// boundary, since the walk carries what is open across it.
TEST(ContainerEndByBlocks, AgreesWithTheByteWalkOrStandsAside) {
  const std::string pad58(58, 'x');
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const std::string deep65 = std::string(65, '[') + std::string(65, ']');
  struct Case {
    std::string text;
    bool certain;
  } cases[] = {
      {R"({})", true},
      {R"([1,{"a":[true,null]},"]"])", true},
      {R"({"a":"}]","b":"{["})", true},
      {"{\"s\":\"" + pad58 + "\"}", true},                        // a string across the boundary
      {"{\"s\":\"" + pad58 + "}\",\"t\":[]}", true},              // a bracket inside it, beyond 64
      {"[\"" + std::string(61, 'y') + "\",[[{}]]]", true},       // brackets just past the boundary
      {"{\"a\":" + std::string(200, ' ') + "1}", true},          // several blocks of nothing
      {deep64, true},
      {deep65, false},                                           // deeper than the block walk keeps
      {R"({"a":"q\"u"})", false},                                // an escape: the byte walk decides
      {"{\"a\":1}" + std::string(50, ' ') + "\\", false},        // a backslash after the end, same block
      {R"({"a":[1}])", false},                                   // brackets that do not pair
      {R"({"a":[1])", false},                                    // the text ends first
      {R"({"a":"open)", false},                                  // a string never closed
  };
  for (const auto& c : cases) {
    std::size_t byte_end = 0;
    const char* why = SkipValueByteWise(c.text, byte_end);
    const std::size_t block_end = ContainerEndByBlocks(c.text, 0);
    if (c.certain) {
      ASSERT_EQ(why, nullptr) << c.text;
      EXPECT_EQ(block_end, byte_end) << c.text;
    } else {
      EXPECT_EQ(block_end, std::string_view::npos) << c.text;
    }
    // SkipValue, which tries blocks first, always ends where the byte walk ends.
    std::size_t end = 0;
    const char* skip_why = SkipValue(c.text, end);
    EXPECT_EQ(std::string(skip_why ? skip_why : ""), std::string(why ? why : "")) << c.text;
    EXPECT_EQ(end, byte_end) << c.text;
  }
}

// Random texts of brackets, quotes, escapes and commas, a few blocks long: the two walks
// never disagree.
TEST(ContainerEndByBlocks, RandomTextsAgreeWithTheByteWalk) {
  std::mt19937 random(11);
  const char alphabet[] = {'{', '}', '[', ']', '"', '"', '\\', ',', ':', 'a', '1', ' '};
  int certain = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text(1, random() % 2 ? '{' : '[');
    const std::size_t length = random() % 200;
    for (std::size_t k = 0; k < length; ++k) text.push_back(alphabet[random() % sizeof alphabet]);
    std::size_t byte_end = 0;
    const char* why = SkipValueByteWise(text, byte_end);
    if (const std::size_t end = ContainerEndByBlocks(text, 0); end != std::string_view::npos) {
      ++certain;
      std::size_t container_end = 0;
      // The byte walk's end of the container itself: where depth returns to zero.
      ASSERT_EQ(SkipValueByteWise(text.substr(0, end), container_end), nullptr) << text;
      ASSERT_EQ(container_end, end) << text;
    }
    std::size_t end = 0;
    const char* skip_why = SkipValue(text, end);
    ASSERT_EQ(std::string(skip_why ? skip_why : ""), std::string(why ? why : "")) << text;
    ASSERT_EQ(end, byte_end) << text;
  }
  EXPECT_GT(certain, 100);  // the block road was taken, not only stood aside
}

}  // namespace
}  // namespace vesk::json::scan_detail
