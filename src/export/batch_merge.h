// Batch bodies looked into and joined: how many envelopes a gzipped batch holds, and one
// gzipped batch made of several, so the batches that pile up while the partner is away
// leave in uploads of up to `batch_size` envelopes instead of one small upload each.
//
// The envelopes are copied as text, byte for byte: every uid, every value and the order
// stay exactly as the stream wrote them; only the array around them and the gzip member
// are new. A body must be a gzipped JSON array (or the "null" of a stream that never held
// a message); anything else is refused and its batch is never merged.
//
// Free functions without state, except BodyMerger, which owns one compressor once it
// has merged: one BodyMerger per thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/transport/compressor.h"
#include "vesklib/utils/error.h"

namespace lumetra::exporter {

// The number of elements of a JSON array text ("null" holds none); refused when the text
// is not one array.
vesk::Result<size_t> CountArrayElements(std::string_view json);

// CountArrayElements of a gzipped body.
vesk::Result<size_t> CountEnvelopes(std::string_view gz);

class BodyMerger {
 public:
  // One gzipped JSON array holding the envelopes of `bodies`, in their order.
  vesk::Result<std::string> Merge(const std::vector<std::string_view>& bodies);

 private:
  // Made at the first merge: a level-9 compressor holds about 270 KB, which a hub whose
  // partner never went away should not carry.
  std::unique_ptr<vesk::transport::MsgCompressor> compressor_;
};

}  // namespace lumetra::exporter
