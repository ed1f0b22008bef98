// Small file helpers of the configuration store: existence test and byte copy.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <sys/types.h>

#include "vesklib/utils/error.h"

namespace vesk {

// True when `path` names something that exists and is not a directory; false when it
// does not exist, is a directory, or cannot be examined.
bool FileExists(const std::string& path);

// Copies a regular file's bytes to `destination`, created (or truncated) with `mode`
// before the umask. A source that is not a regular file after following links fails
// with "<source> is not a regular file".
Status CopyFile(const std::string& source, const std::string& destination, mode_t mode = 0600);

// The whole content of a file; the error names the operation and the path.
Result<std::string> ReadWholeFile(const std::string& path);

// Joins path parts with "/" and cleans the result: doubled separators, "." parts and a
// leading "./" go away, ".." parts are resolved where possible. Empty parts are skipped;
// all-empty parts give "".
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Text of errno for messages ("open data/config.json: No such file or directory").
std::string ErrnoText(const std::string& operation, const std::string& path, int err);

}  // namespace vesk
