// soak-driver: the fault-injection soak of the lumetra service (see soak_run.h).
//   soak-driver [--minutes N] [--rate EVENTS_PER_S] [--lumetra PATH] [--keep]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/soak/soak_run.h"
#include "vesklib/log/logger.h"

namespace {

constexpr const char* kUsage =
    "Usage: soak-driver [--minutes N] [--rate EVENTS_PER_S] [--lumetra PATH] [--keep]\n"
    "Runs the lumetra executable against a private broker, the hub simulator and the partner\n"
    "endpoint for N minutes (default 10) while injecting faults, then prints what became of every\n"
    "event and command. --keep leaves the work directory (service log) in place.\n"
    "Exit status: 0 passed, 1 the service crashed or left a command unanswered, 2 set-up failed.\n";

}  // namespace

int main(int argc, char** argv) {
  // The binary and source paths are fixed at build time by the LUMETRA_* macros; --lumetra
  // replaces the first, and no option replaces the second.
  lumetra::soak::SoakSettings s;
  s.lumetra = std::string(LUMETRA_BINARY_DIR) + "/src/lumetra";
  s.source_dir = LUMETRA_SOURCE_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Hands out the argument after the current option and moves i onto it, so the loop's own ++i
    // then skips it: with "--minutes 5" at i = 1 it returns argv[2] and the loop goes on at 3.
    // When the option is the last argument, it ends the program with status 2 instead of
    // returning.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "soak-driver: %s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    // std::stod throws when the text does not start with a number or is out of a double's range;
    // both land in the handler below and end with status 2.
    try {
      if (arg == "--minutes") {
        s.minutes = std::stod(value());
      } else if (arg == "--rate") {
        s.rate = std::stod(value());
      } else if (arg == "--lumetra") {
        s.lumetra = value();
      } else if (arg == "--keep") {
        s.keep_dir = true;
      } else if (arg == "--help" || arg == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else {
        std::fprintf(stderr, "soak-driver: unknown option %s\n%s", arg.c_str(), kUsage);
        return 2;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "soak-driver: bad value for %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (s.minutes <= 0 || s.rate <= 0) {
    std::fprintf(stderr, "soak-driver: minutes and rate must be positive\n%s", kUsage);
    return 2;
  }
  // The hub simulator's transport would report every broker restart; the soak reports them itself.
  vesk::log::SetLevel(vesk::log::Level::kFatal);
  return lumetra::soak::RunSoak(s);
}
