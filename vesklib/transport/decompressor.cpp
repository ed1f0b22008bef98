/*
 * Inflates gzip data through a fixed stack buffer and judges the result once, after the loop.
 */
#include "vesklib/transport/decompressor.h"

#include <zlib.h>

namespace vesk::transport {

Result<std::string> Gunzip(std::string_view gz, size_t limit) {
  z_stream z{};
  // Adding 16 makes zlib accept a gzip wrapper only.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail("can't start inflating");
  std::string out;
  char buf[16 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // The limit is tested after this append, so `out` can overshoot it by up to 16 KiB.
    out.append(buf, sizeof buf - z.avail_out);
    // Z_BUF_ERROR: the input ended before the member did.
    if (rc != Z_OK || out.size() > limit) break;
  }
  // A second member after the first leaves avail_in above zero.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && out.size() <= limit;
  inflateEnd(&z);
  if (!whole) return Fail("not one whole gzip member");
  return out;
}

}  // namespace vesk::transport
