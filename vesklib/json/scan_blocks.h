// Finding the end of an object or array 64 bytes at a time: each block of the text is
// classified at once (quotes, brackets, backslashes as bit masks), the insides of its
// strings are masked off, and only the brackets left are walked. The byte-by-byte walk
// of SkipValue stays the authority: this one answers only when the block view alone is
// certain, and leaves every other case (an escape, deep nesting, a fault, the end of the
// text) to it, so both always agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk::json::scan_detail {

// One bit per byte of a 64-byte block, bit k for byte k.
struct BlockMasks {
  uint64_t quotes = 0;       // '"'
  uint64_t backslashes = 0;  // '\\'
  uint64_t opens = 0;        // '{' and '['
  uint64_t closes = 0;       // '}' and ']'
};

// The masks of the 64 bytes at `p`: with vector instructions where the target has them,
// else a word at a time. Both give the same masks.
BlockMasks ClassifyBlock(const char* p);
BlockMasks ClassifyBlockPortable(const char* p);

// The quotes' running parity: bit k set when byte k lies inside a string, counting its
// opening quote and not its closing one.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Where the object or array opening at s[start] ends (just past its closing bracket),
// when the block view is certain of it; std::string_view::npos when it is not: a
// backslash in a block, nesting over 64 levels, brackets that do not pair, or the text
// ending first.
std::size_t ContainerEndByBlocks(std::string_view s, std::size_t start);

}  // namespace vesk::json::scan_detail
