// Helpers shared by the fuzz programs: silencing the process logger, a private scratch
// file for the targets that read files, and the report of a broken property (which
// libFuzzer records as a crash with its input).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/log/logger.h"

namespace fuzz {

// Read errors are expected by the thousand; writing them would cost most of the time.
inline void QuietLogs() { vesk::log::SetLevel(vesk::log::Level::kPanic); }

[[noreturn]] inline void Fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Files written by this process, removed with their directory when it ends (by an exit
// handler, so the list is never destroyed).
inline std::vector<std::string>& ScratchFiles() {
  static auto* files = new std::vector<std::string>;
  return *files;
}

// A directory of this process under $TMPDIR, else in memory (/dev/shm) when the host
// has it, else /tmp: a disk-backed file written per input would cost most of the time.
inline const std::string& ScratchDir() {
  static const std::string* dir = [] {
    const char* env = std::getenv("TMPDIR");
    std::string base = env != nullptr && *env != '\0' ? env : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/lumetra-fuzz.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Fault("cannot make a scratch directory", tmpl);
    std::atexit([] {
      for (auto it = ScratchFiles().rbegin(); it != ScratchFiles().rend(); ++it) ::remove(it->c_str());
      ::rmdir(ScratchDir().c_str());
    });
    return new std::string(std::move(tmpl));  // never destroyed: the exit handler needs it
  }();
  return *dir;
}

// Makes a directory under the scratch directory; removed at the end like the files.
inline std::string ScratchSubdir(const std::string& name) {
  std::string path = ScratchDir() + "/" + name;
  if (::mkdir(path.c_str(), 0700) != 0) Fault("cannot make a scratch directory", path);
  ScratchFiles().push_back(path);
  return path;
}

inline void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Fault("cannot write the scratch file", path);
  if (std::find(ScratchFiles().begin(), ScratchFiles().end(), path) == ScratchFiles().end()) ScratchFiles().push_back(path);
  if (size > 0 && std::fwrite(data, 1, size, f) != size) Fault("short write", path);
  std::fclose(f);
}

}  // namespace fuzz
