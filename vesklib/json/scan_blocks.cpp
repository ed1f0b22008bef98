#include "vesklib/json/scan_blocks.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk::json::scan_detail {

namespace {

// Bit 7 of each byte of the word that is zero, exactly (no borrow from a lower byte).
inline uint64_t ExactZeroBytes(uint64_t x) {
  constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
  return ~(((x & kLows) + kLows) | x | kLows);
}

// The high bit of each byte, gathered into the word's eight low bits in byte order.
inline uint64_t GatherHighBits(uint64_t x) { return ((x >> 7) * 0x0102040810204080ull) >> 56; }

constexpr uint64_t Repeat(unsigned char c) { return 0x0101010101010101ull * c; }

}  // namespace

BlockMasks ClassifyBlockPortable(const char* p) {
  BlockMasks m;
  for (int k = 0; k < 8; ++k) {
    uint64_t word;
    std::memcpy(&word, p + 8 * k, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    const uint64_t folded = word | Repeat(0x20);  // '[' and ']' read as '{' and '}'
    const int shift = 8 * k;
    m.quotes |= GatherHighBits(ExactZeroBytes(word ^ Repeat('"'))) << shift;
    m.backslashes |= GatherHighBits(ExactZeroBytes(word ^ Repeat('\\'))) << shift;
    m.opens |= GatherHighBits(ExactZeroBytes(folded ^ Repeat('{'))) << shift;
    m.closes |= GatherHighBits(ExactZeroBytes(folded ^ Repeat('}'))) << shift;
  }
  return m;
}

BlockMasks ClassifyBlock(const char* p) {
#if defined(__SSE2__)
  BlockMasks m;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i bit5 = _mm_set1_epi8(0x20);  // '[' and ']' differ from '{' and '}' only there
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i folded = _mm_or_si128(v, bit5);  // '[' and ']' read as '{' and '}'
    const auto bits = [&](__m128i lanes) {
      return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(lanes))) << (16 * k);
    };
    m.quotes |= bits(_mm_cmpeq_epi8(v, quote));
    m.backslashes |= bits(_mm_cmpeq_epi8(v, backslash));
    m.opens |= bits(_mm_cmpeq_epi8(folded, open));
    m.closes |= bits(_mm_cmpeq_epi8(folded, close));
  }
  return m;
#else
  return ClassifyBlockPortable(p);
#endif
}

std::size_t ContainerEndByBlocks(std::string_view s, std::size_t start) {
  constexpr std::size_t kBlock = 64;
  uint64_t closers = 0;  // one bit per open level, the innermost lowest: set for '}'
  int depth = 0;
  uint64_t in_string_before = 0;  // all ones while a string runs on from the last block
  for (std::size_t base = start; base < s.size(); base += kBlock) {
    const char* p = s.data() + base;
    char tail[kBlock];
    if (s.size() - base < kBlock) {
      // Spaces after the end: nothing the walk looks at.
      std::memset(tail, ' ', kBlock);
      std::memcpy(tail, p, s.size() - base);
      p = tail;
    }
    const BlockMasks m = ClassifyBlock(p);
    if (m.backslashes != 0) return std::string_view::npos;
    const uint64_t in_string = PrefixXor(m.quotes) ^ in_string_before;
    in_string_before = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
    for (uint64_t brackets = (m.opens | m.closes) & ~in_string; brackets != 0; brackets &= brackets - 1) {
      const int at = std::countr_zero(brackets);
      const uint64_t brace = (static_cast<unsigned char>(p[at]) >> 5) & 1;  // '{' or '}', not '[' or ']'
      if ((m.opens >> at) & 1) {
        if (depth == 64) return std::string_view::npos;
        closers = (closers << 1) | brace;
        ++depth;
      } else {
        if ((closers & 1) != brace) return std::string_view::npos;
        closers >>= 1;
        if (--depth == 0) return base + static_cast<std::size_t>(at) + 1;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace vesk::json::scan_detail
