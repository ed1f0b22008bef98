// What the end-to-end benches take from outside: their settings from the environment,
// and from the command line only --help and Google Benchmark's own --benchmark_ options,
// which the bench runner passes to every benchmark and these ignore.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace lumetra::bench {

// The variable's value, or `fallback` when it is unset or empty.
inline std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Nothing when the bench should run; else its exit status: 0 after printing `usage` for
// --help, 2 after naming an option it does not take.
inline std::optional<int> CheckArgs(const char* bench, const char* usage, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (!arg.starts_with("--benchmark_")) {
      std::fprintf(stderr, "%s: unknown option %s\n%s", bench, arg.c_str(), usage);
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace lumetra::bench
