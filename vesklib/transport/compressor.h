// MsgCompressor: turns one payload into one gzip member (RFC 1952) for the partner's
// HTTP endpoint, which receives every body compressed.
//
// The deflate state at level 9 is large, so it is made once per compressor and reset
// for each payload; the output buffer keeps its storage from call to call. Only the
// returned bytes are new for each payload, and they belong to the caller.
//
// Not synchronised: one task at a time. The buffered stream uses its compressor only
// under its own lock; one-off senders make a compressor of their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vesklib/utils/error.h"

namespace vesk::transport {

class MsgCompressor {
 public:
  // A compressor at level 9 whose members carry no name, no time and "OS unknown".
  MsgCompressor();
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  // One gzip member holding `input`: header 1f 8b 08 00 00000000 02 ff, the deflate
  // data with a sync-flush point before the final block, CRC-32 and length. A failure
  // is logged ("Compression error :" and the text) and returned; the compressor stays
  // usable for the next payload.
  Result<std::string> CompressBinMsg(std::string_view input);

 private:
  struct State;
  std::unique_ptr<State> state_;
  // Receives the gzip stream; keeps its size (and storage) from payload to payload.
  std::string compression_buffer_;
};

std::unique_ptr<MsgCompressor> NewMsgCompressor();

}  // namespace vesk::transport
