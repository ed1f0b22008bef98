// Writing one JSON text again in the form the system sends received object values on:
// members of every object in ascending byte order of their names (a name given twice
// keeps its last value), no white space, integer literals with their digits as received,
// other numbers in the writer's shortest round-trip form, strings escaped as the writer
// escapes them. The result is what Write(Parse(text, NumberMode::kExactIntegers)) gives,
// and the same texts are refused, but no JsonValue tree is built: a batch of device
// events writes its object values without an allocation per member.
//
// Free function; the parser and the scratch storage it keeps are per thread.
#pragma once

#include <string>
#include <string_view>

#include "vesklib/utils/error.h"

namespace vesk::json {

// Appends the form above of `text` (one complete JSON text) to `out`. On failure (the
// text is not valid JSON, nests deeper than kMaxScanDepth or holds a number no 64-bit
// float holds) appends nothing and returns Parse's error.
Status AppendCanonicalJson(std::string& out, std::string_view text);

}  // namespace vesk::json
