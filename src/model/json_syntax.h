// Where a JSON text goes wrong, for messages a person can act on: the settings file's
// parser says only that it failed, this finds the line and column of the first fault and
// names it ("expected ',' or '}' after a member"). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra {

struct JsonSyntaxFault {
  size_t line = 1;    // from 1
  size_t column = 1;  // from 1, in bytes
  std::string cause;
};

// The first syntax fault of `text` as one JSON value with white space around it;
// nothing when the syntax is sound (the values' types are not judged here).
std::optional<JsonSyntaxFault> FindJsonSyntaxFault(std::string_view text);

}  // namespace lumetra
