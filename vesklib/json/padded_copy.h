// The text copied into a buffer the JSON parser may read past the end of: the parser
// reads up to SIMDJSON_PADDING bytes beyond the text. The padding is zeroed on every
// call: a buffer kept between texts would otherwise hold the bytes of a longer text
// there (digits, say), which the parser could take for part of this one and follow
// out of the buffer.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

namespace vesk::json {

inline void CopyPadded(std::string& buffer, std::string_view text) {
  buffer.assign(text.data(), text.size());
  buffer.append(simdjson::SIMDJSON_PADDING, '\0');
}

}  // namespace vesk::json
