/*
 * Converts whole in-memory buffers to and from gzip with zlib. Gzip sizes its output up front and
 * compresses in one call, while Gunzip can't know the size beforehand and collects fixed chunks
 * under a limit. Each call owns its z_stream and releases it on every path after a successful
 * init.
 */
#include "tools/partner/gzip.h"

#include <zlib.h>

#include "vesklib/utils/strcat.h"

namespace lumetra::partner {

namespace {
// zlib's window bits plus 16 select the gzip wrapper instead of the zlib one.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr size_t kChunk = 64 * 1024;

std::string ZlibMessage(const z_stream& zs, int rc) {
  return zs.msg != nullptr ? std::string(zs.msg) : vesk::StrCat("zlib error ", rc);
}
}  // namespace

vesk::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return vesk::Fail("gzip: can't start the compressor");
  }
  std::string out;
  // With room for the worst case, a single deflate call with Z_FINISH can reach Z_STREAM_END; any
  // other result is treated as failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::string message = rc == Z_STREAM_END ? std::string() : ZlibMessage(zs, rc);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return vesk::Fail("gzip: " + message);
  return out;
}

vesk::Result<std::string> Gunzip(std::string_view data, size_t max_size) {
  if (data.empty()) return vesk::Fail("gunzip: empty body");
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return vesk::Fail("gunzip: can't start the decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[kChunk];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR means no progress was possible. The output buffer is fresh each round, so the
      // input ran out before the stream ended.
      const std::string message = rc == Z_BUF_ERROR ? std::string("unexpected end of stream") : ZlibMessage(zs, rc);
      inflateEnd(&zs);
      return vesk::Fail("gunzip: " + message);
    }
    const size_t produced = sizeof buffer - zs.avail_out;
    // Tested before appending, so `out` never grows past max_size; output of exactly max_size
    // bytes is accepted.
    if (out.size() + produced > max_size) {
      inflateEnd(&zs);
      return vesk::Fail(vesk::StrCat("gunzip: decompressed body exceeds ", max_size, " bytes"));
    }
    out.append(buffer, produced);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows, as in a concatenation of gzip files.
      inflateReset(&zs);
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace lumetra::partner
