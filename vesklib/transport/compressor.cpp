#include "vesklib/transport/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"

namespace vesk::transport {

namespace {

constexpr int kLevel = 9;
// 15 window bits plus 16 asks zlib for a gzip wrapper instead of a zlib one.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
constexpr int kOsUnknown = 255;
// Room for the gzip header, the sync-flush block, the final block and the trailer
// beyond what deflateBound promises for the data itself.
constexpr std::size_t kFramingSlack = 64;

std::string ZlibError(const z_stream& s, int code) {
  if (s.msg != nullptr) return StrCat("zlib: ", s.msg);
  return StrCat("zlib: error code ", code);
}

}  // namespace

struct MsgCompressor::State {
  z_stream stream{};
  // zlib keeps a pointer to the header description; it lives as long as the stream.
  gz_header header{};
  bool ready = false;
};

MsgCompressor::MsgCompressor() : state_(std::make_unique<State>()) {
  z_stream& s = state_->stream;
  s.zalloc = Z_NULL;
  s.zfree = Z_NULL;
  s.opaque = Z_NULL;
  state_->ready = deflateInit2(&s, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  state_->header.os = kOsUnknown;
}

MsgCompressor::~MsgCompressor() {
  if (state_->ready) deflateEnd(&state_->stream);
}

Result<std::string> MsgCompressor::CompressBinMsg(std::string_view input) {
  State& st = *state_;
  if (!st.ready) {
    std::string text = "zlib: compressor could not be initialised";
    log::Error("Compression error :", text);
    return Fail(std::move(text));
  }
  z_stream& s = st.stream;
  // zlib takes the gzip header description anew after every reset.
  if (int rc = deflateReset(&s); rc != Z_OK) {
    std::string text = ZlibError(s, rc);
    log::Error("Compression error :", text);
    return Fail(std::move(text));
  }
  if (int rc = deflateSetHeader(&s, &st.header); rc != Z_OK) {
    std::string text = ZlibError(s, rc);
    log::Error("Compression error :", text);
    return Fail(std::move(text));
  }

  std::size_t produced = 0;
  const uLong bound_input = static_cast<uLong>(std::min<std::size_t>(input.size(), ULONG_MAX / 2));
  // The buffer keeps its size from payload to payload: it is only written, never read
  // beyond what deflate produced, so it is grown when needed and never cleared.
  const std::size_t room_needed = static_cast<std::size_t>(deflateBound(&s, bound_input)) + kFramingSlack;
  if (compression_buffer_.size() < room_needed) compression_buffer_.resize(room_needed);

  // Runs deflate with `flush` until it has consumed what it was given (and, for the
  // flushes, written everything out), growing the buffer when it fills up.
  auto run = [&](int flush) -> int {
    for (;;) {
      if (produced == compression_buffer_.size()) compression_buffer_.resize(compression_buffer_.size() * 2);
      const std::size_t room = std::min<std::size_t>(compression_buffer_.size() - produced, UINT_MAX);
      s.next_out = reinterpret_cast<Bytef*>(compression_buffer_.data() + produced);
      s.avail_out = static_cast<uInt>(room);
      int rc = deflate(&s, flush);
      produced += room - s.avail_out;
      if (rc == Z_STREAM_END) return Z_OK;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
      // Done when all input is taken and deflate did not stop for lack of output room.
      if (s.avail_in == 0 && s.avail_out != 0 && flush != Z_FINISH) return Z_OK;
    }
  };

  const char* next = input.data();
  std::size_t left = input.size();
  do {
    const std::size_t chunk = std::min<std::size_t>(left, UINT_MAX);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
    s.avail_in = static_cast<uInt>(chunk);
    if (int rc = run(Z_NO_FLUSH); rc != Z_OK) {
      std::string text = ZlibError(s, rc);
      log::Error("Compression error :", text);
      return Fail(std::move(text));
    }
    next += chunk;
    left -= chunk;
  } while (left > 0);

  // The sync flush leaves an empty stored block before the final block, the layout
  // the partner's endpoint has always received. Memory output cannot fail here.
  run(Z_SYNC_FLUSH);
  run(Z_FINISH);

  return std::string(compression_buffer_.data(), produced);
}

std::unique_ptr<MsgCompressor> NewMsgCompressor() { return std::make_unique<MsgCompressor>(); }

}  // namespace vesk::transport
