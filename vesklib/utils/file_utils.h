// Small file helpers: existence test, byte copy, whole-file read and write, the atomic
// replacement of a file, and UniqueFd, the owner of one open descriptor. The durable
// ones (copy, replacement, read) also come in a form over a FileSystem, so a test can
// cut the power under them.
// The functions are stateless and safe from any thread; a UniqueFd belongs to one owner.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "vesklib/utils/error.h"
#include "vesklib/utils/file_system.h"

namespace vesk {

// Owns one open file descriptor and closes it when it goes out of scope, so no early
// return leaks it. Move-only. Close() closes at once and reports close's own error,
// which is where a failed delayed write can surface.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its error ignored) and takes `fd`.
  void Reset(int fd = -1);
  // Closes now; 0, or -1 with errno set as close(2) left it. The object is empty after.
  int Close();

 private:
  int fd_ = -1;
};

// True when `path` names something that exists and is not a directory; false when it
// does not exist, is a directory, or cannot be examined.
bool FileExists(const std::string& path);

// Copies a regular file's bytes to `destination` with ReplaceFileAtomically, so the copy
// is whole or absent after a power cut; `mode` exactly. A source that is not a regular
// file after following links fails with "<source> is not a regular file".
Status CopyFile(FileSystem& fs, const std::string& source, const std::string& destination, mode_t mode);
Status CopyFile(const std::string& source, const std::string& destination, mode_t mode = 0600);

// The whole content of a file; the error names the operation and the path.
Result<std::string> ReadWholeFile(FileSystem& fs, const std::string& path);
Result<std::string> ReadWholeFile(const std::string& path);

// Writes every byte of `data` to `fd`, resuming after interruptions and short writes;
// the error reads "write <path>: <reason>".
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Creates (or truncates) `path` with `mode` before the umask and writes `data` to it.
// Errors name the step and the path: "open …", "write …", "close …".
Status WriteWholeFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces `path` with `data` so that readers and a power cut see the old or the new
// content, never a mix or an empty file: a temporary file beside it ("<path>.<pid>-<n>.tmp"),
// given exactly `mode`, written, flushed to disk, renamed over `path`, and the folder
// flushed so the rename itself survives. Every step is checked; on a failure before the
// rename the temporary file is removed and `path` is untouched. A failed folder flush is
// reported too (the new content is in place but may not survive a power cut).
// Every writer of a durable file goes through this one function.
Status ReplaceFileAtomically(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode);
Status ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode);

// The folder part of `path` ("." when it has none).
std::string DirOf(const std::string& path);

// Joins path parts with "/" and cleans the result: doubled separators, "." parts and a
// leading "./" go away, ".." parts are resolved where possible. Empty parts are skipped;
// all-empty parts give "".
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Text of errno for messages ("open data/config.json: No such file or directory").
std::string ErrnoText(const std::string& operation, const std::string& path, int err);

}  // namespace vesk
