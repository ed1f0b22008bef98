/*
 * Compresses messages with MsgCompressor and checks each result as a complete gzip member: fixed
 * header, checksum and length at the end, a flush point inside the data, and an exact round trip.
 * ExpectMemberOf does these checks for inputs from empty to 2 MB. Further tests reuse one
 * compressor to show that results are independent of later calls, and pass a member through the
 * system's gzip tool.
 */
#include "vesklib/transport/compressor.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/vesklib/transport/gunzip.h"

namespace vesk::transport {
namespace {

using testing::Gunzip;

// Compared byte for byte with the start of every member, so a header that varied with the input or
// the time would fail.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff};

// Each byte goes through unsigned char first; a negative char would otherwise sign-extend and set
// all higher bits. The bytes 02 01 00 00 give 258. The caller must make sure that four bytes exist
// from `at` on.
uint32_t LittleEndian32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The standard fixes the output of mt19937 for a given seed, so every run compresses the same
// bytes.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Whole records are added until the size is reached, so the result is always a little longer than
// asked for. A size of 0 or 1 gives "[]".
std::string JsonBatch(std::size_t approx_size) {
  std::string s = "[";
  for (int i = 0; s.size() < approx_size; ++i) {
    if (i > 0) s += ',';
    s += "{\"type\":\"evt.meter.report\",\"serv\":\"meter_elec\",\"val_t\":\"float\",\"val\":" + std::to_string(i * 1.25) +
         ",\"tags\":null,\"props\":{\"unit\":\"W\"},\"ver\":\"\",\"corid\":\"\",\"uid\":\"" + std::to_string(i) + "\"}";
  }
  return s + "]";
}

// Checks the fixed parts of the member and that it holds exactly `input`.
void ExpectMemberOf(const std::string& gz, const std::string& input) {
  // Ten header bytes plus eight trailer bytes. This has to stop the function, because the unsigned
  // subtractions below would wrap on a shorter string.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 10), std::string(reinterpret_cast<const char*>(kHeader), 10));
  const std::size_t trailer = gz.size() - 8;
  EXPECT_EQ(LittleEndian32(gz, trailer),
            crc32(0L, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
  // The length follows the checksum and is kept modulo 2^32, hence the cast.
  EXPECT_EQ(LittleEndian32(gz, trailer + 4), static_cast<uint32_t>(input.size()));
  // The sync-flush point (an empty stored block: 00 00 ff ff) comes before the final
  // block, so something still follows it inside the deflate data.
  const std::string_view deflate(gz.data() + 10, trailer - 10);
  // The explicit length 4 is needed because the pattern starts with a zero byte; as a plain C
  // string it would be empty and match anywhere.
  const std::size_t sync = deflate.rfind(std::string_view("\x00\x00\xff\xff", 4));
  ASSERT_NE(sync, std::string_view::npos);
  EXPECT_LT(sync + 4, deflate.size());
  auto plain = Gunzip(gz);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, input);
}

TEST(MsgCompressorTest, MembersHoldTheirInputWithFixedHeaderAndTrailer) {
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"empty JSON array", "[]"},
      {"null batch", "null"},
      {"small object", R"({"a":1,"b":"\u003c"})"},
      {"30 KB batch", JsonBatch(30 * 1024)},
      {"incompressible 200 KB", RandomBytes(200 * 1024, 7)},
      {"repetitive 2 MB", std::string(2 * 1024 * 1024, 'x')},
  };
  // One compressor serves all cases, so each member after the first also tests reuse after an
  // input of a very different size.
  auto compressor = NewMsgCompressor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gz = compressor->CompressBinMsg(c.input);
    ASSERT_TRUE(gz.has_value()) << gz.error().message();
    ExpectMemberOf(*gz, c.input);
  }
}

TEST(MsgCompressorTest, EarlierResultsStayValidAfterLaterCalls) {
  auto compressor = NewMsgCompressor();
  const std::string first_input = JsonBatch(4096);
  const std::string second_input = RandomBytes(64 * 1024, 3);
  auto first = compressor->CompressBinMsg(first_input);
  ASSERT_TRUE(first.has_value());
  // Taken before the second call, so a result that shared memory with the compressor would show up
  // as a difference below.
  const std::string first_copy = *first;
  auto second = compressor->CompressBinMsg(second_input);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, first_copy);
  ExpectMemberOf(*first, first_input);
  ExpectMemberOf(*second, second_input);
  // A reset writer starts every member afresh: the same input gives the same bytes.
  auto again = compressor->CompressBinMsg(first_input);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, first_copy);
}

// The system's own gzip tool must accept the members as well.
TEST(MsgCompressorTest, GzipToolDecompressesTheMember) {
  if (std::system("gzip --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "gzip tool not installed";
  const std::string input = JsonBatch(10000);
  // The compressor is a temporary that is gone after this statement, so the result must not depend
  // on it.
  auto gz = NewMsgCompressor()->CompressBinMsg(input);
  ASSERT_TRUE(gz.has_value());

  lumetra::testsupport::TempDir tmp("compressor_test");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.str();
  const std::string gz_path = dir + "/batch.gz";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before gzip opens it.
  std::ofstream(gz_path, std::ios::binary) << *gz;
  EXPECT_EQ(std::system(("gzip -t " + gz_path).c_str()), 0);
  ASSERT_EQ(std::system(("gzip -dc " + gz_path + " > " + dir + "/batch.json").c_str()), 0);
  std::ifstream in(dir + "/batch.json", std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(plain, input);
}

}  // namespace
}  // namespace vesk::transport
