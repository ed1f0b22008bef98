/*
 * Checks how gzipped batch bodies are counted and joined into one. Plain JSON goes through
 * CountArrayElements first. The second test then packs small arrays, counts them with
 * CountEnvelopes, joins them with BodyMerger and unpacks the result to compare the text.
 */
#include "src/export/batch_merge.h"

#include <gtest/gtest.h>

#include "vesklib/transport/compressor.h"
#include "vesklib/transport/decompressor.h"

namespace lumetra::exporter {
namespace {

TEST(BatchMergeTest, CountsTheTopLevelElementsOfAnArray) {
  struct Case {
    std::string json;
    int elements;  // -1: refused
  };
  // Separators count only at the top level and outside strings. In the case with \" and \\, the
  // escaped quote keeps the string open over the comma and the bracket, while the escaped
  // backslash lets the next quote close it, giving 3.
  const Case cases[] = {
      {"null", 0},
      {"[]", 0},
      {" [ ] ", 0},
      {R"([{"uid":"a"}])", 1},
      {R"([{"uid":"a","val":[1,2,{"x":","}]},{"uid":"b"}])", 2},
      {R"([{"s":"a \"quoted, bracket ] \\"},{"t":"}"}, 3])", 3},
      {R"([{"uid":"a"},])", 2},  // not the stream's output; counted as the separators say
      {R"({"uid":"a"})", -1},
      {R"([{"uid":"a"})", -1},
      {R"([{"uid":"a}])", -1},
      {R"([{"uid":"a"}]])", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto n = CountArrayElements(c.json);
    // Tested before the cast below, which would turn -1 into a huge size_t.
    if (c.elements < 0) {
      EXPECT_FALSE(n) << c.json;
    } else {
      ASSERT_TRUE(n) << c.json << ": " << n.error().message();
      EXPECT_EQ(*n, static_cast<size_t>(c.elements)) << c.json;
    }
  }
}

TEST(BatchMergeTest, JoinsTheEnvelopesOfSeveralBodiesByteForByteInOrder) {
  vesk::transport::MsgCompressor gz;
  // Key "b" stands before "a" on purpose: a merge that parsed and sorted the objects would fail
  // the comparison.
  const std::string a = R"({"uid":"1","val":{"b":1,"a":"x,y"}})";
  const std::string b = R"({"uid":"2","val":[1.5,null]})";
  const std::string c = R"({"uid":"3","topic":"/rt:dev"})";
  const std::vector<std::string> bodies = {*gz.CompressBinMsg("[" + a + "," + b + "]"), *gz.CompressBinMsg("null"),
                                           *gz.CompressBinMsg("[]"), *gz.CompressBinMsg("[" + c + "]")};
  EXPECT_EQ(*CountEnvelopes(bodies[0]), 2u);
  EXPECT_EQ(*CountEnvelopes(bodies[1]), 0u);
  BodyMerger merger;
  auto merged = merger.Merge({bodies.begin(), bodies.end()});
  ASSERT_TRUE(merged) << merged.error().message();
  // Two, zero, zero and one envelopes give three, and the empty bodies in the middle leave no
  // stray comma.
  EXPECT_EQ(*vesk::transport::Gunzip(*merged), "[" + a + "," + b + "," + c + "]");
  // Nothing but empty batches: an empty array.
  EXPECT_EQ(*vesk::transport::Gunzip(*merger.Merge({bodies[1], bodies[2]})), "[]");
  // A body that is not a gzipped array is refused, and so is the merge.
  EXPECT_FALSE(CountEnvelopes("body-1"));
  EXPECT_FALSE(CountEnvelopes(*gz.CompressBinMsg(R"({"uid":"1"})")));
  EXPECT_FALSE(merger.Merge({bodies[0], "body-1"}));
  // Without its last four bytes the gzip trailer is incomplete, so a cut-off body is an error even
  // though its compressed data is whole.
  EXPECT_FALSE(vesk::transport::Gunzip(bodies[0].substr(0, bodies[0].size() - 4)));
  // The limit applies to the unpacked size: 5000 equal characters compress to far less than 4000
  // bytes.
  EXPECT_FALSE(vesk::transport::Gunzip(*gz.CompressBinMsg(std::string(5000, 'x')), 4000));
}

}  // namespace
}  // namespace lumetra::exporter
