// Gunzip: the way back from MsgCompressor's gzip members, for the bodies the service
// reads again (batches read back from the spool, counted or joined before an upload).
//
// Takes exactly one whole member: a body cut short, with bytes after its end, or that
// inflates past `limit` is refused, so a damaged spool file never passes for a batch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vesklib/utils/error.h"

namespace vesk::transport {

// The text of one gzip member; refused when it is not gzip or inflates past `limit` bytes.
Result<std::string> Gunzip(std::string_view gz, size_t limit = 256u << 20);

}  // namespace vesk::transport
