// Gzip and Gunzip: the gzip stream form (RFC 1952) of the partner's uploads, for the
// partner endpoint simulator and for tests that build uploads by hand. Stateless and safe
// to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vesklib/utils/error.h"

namespace lumetra::partner {

// Compresses `data` into one gzip member.
vesk::Result<std::string> Gzip(std::string_view data);

// Decompresses a gzip stream of one or more members. Anything else (a zlib or raw deflate
// stream, a truncated stream, bytes after the last member) fails, as does an output longer
// than `max_size`, so a small hostile upload can't make the simulator run out of memory.
vesk::Result<std::string> Gunzip(std::string_view data, size_t max_size = 64u << 20);

}  // namespace lumetra::partner
