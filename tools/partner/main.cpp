// partner-endpoint: the partner's cloud endpoint for demos, end-to-end tests and the
// end-to-end benchmark. Listens on 127.0.0.1, checks and counts every upload, prints a line
// per upload and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/partner/partner_endpoint.h"

namespace {

// Goes to stdout for --help and to stderr after a usage error. The options are matched by hand in
// main, so a new one has to be added in both places.
constexpr const char* kUsage =
    "Usage: partner-endpoint [options]\n"
    "\n"
    "Stands in for the partner's cloud endpoint: accepts the service's uploads on\n"
    "127.0.0.1, checks their headers (Content-Type application/json, Content-Encoding\n"
    "gzip, Authorization Bearer <token>, Msg_type events or site-structure), gunzips and\n"
    "validates the JSON, and prints one line per event batch (envelopes, first and last\n"
    "uid) and per site document (things, devices, rooms, areas, meter id). Counts envelopes\n"
    "by uid to find lost and duplicated ones. Runs until Ctrl-C (SIGINT) or SIGTERM, then\n"
    "prints its totals.\n"
    "\n"
    "Options:\n"
    "  --port N          port on 127.0.0.1 (default 0: a free port, printed at start)\n"
    "  --port-file FILE  write the port bound to FILE once listening\n"
    "  --partner-id ID   accept only the path /ID (default: any path)\n"
    "  --token TOKEN     require Authorization \"Bearer TOKEN\" (default: any bearer token)\n"
    "  --status CODE     answer accepted uploads with CODE (default 200)\n"
    "  --delay-ms MS     wait MS milliseconds before answering each upload (default 0)\n"
    "  --retry-after V   send \"Retry-After: V\" with answers above 300 (seconds or an HTTP date)\n"
    "  --dump-dir DIR    write every decompressed body to DIR/<seq>-<msg_type>.json\n"
    "  --expect N        report when N distinct envelopes have arrived, and at exit how\n"
    "                    many of N were lost or duplicated\n"
    "  --quiet           no line per upload\n"
    "  --help            show this text\n";

// Accepts a decimal number only if it fills the whole text and lies within min and max, both
// included. "80x", "+80" and an empty text fail, as does a number too big for long long. `out` is
// written only on success.
bool ParseInt(std::string_view text, long long min, long long max, long long& out) {
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

// Returns the exit status for main to pass on: 2 for a bad command line, as against 1 for a
// failure to start and 0 for a normal end.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "partner-endpoint: %s\n%s", message.c_str(), kUsage);
  return 2;
}

void PrintLine(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  // stdout is usually fully buffered when it is a pipe or a file; flushing lets a script that
  // reads the output see each line at once.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  lumetra::partner::PartnerEndpointOptions options;
  std::string port_file;
  // -1 means --expect was not given; 0 is a valid count, so it can't serve as the mark.
  long long expect = -1;
  bool quiet = false;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    // The options without a value are handled above, so whatever reaches this point takes the next
    // argument, even one that begins with dashes. An unknown option in last place is therefore
    // reported as missing its value.
    if (i + 1 >= argc) return UsageError(std::string("missing value for ") + argv[i]);
    const std::string_view value = argv[++i];
    long long number = 0;
    if (arg == "--port") {
      if (!ParseInt(value, 0, 65535, number)) return UsageError("--port needs a port number");
      options.port = static_cast<int>(number);
    } else if (arg == "--port-file") {
      port_file = value;
    } else if (arg == "--partner-id") {
      options.partner_id = value;
    } else if (arg == "--token") {
      options.token = std::string(value);
    } else if (arg == "--status") {
      if (!ParseInt(value, 100, 599, number)) return UsageError("--status needs an HTTP status code");
      options.status = static_cast<int>(number);
    } else if (arg == "--delay-ms") {
      if (!ParseInt(value, 0, 24LL * 3600 * 1000, number)) return UsageError("--delay-ms needs milliseconds");
      options.delay = std::chrono::milliseconds(number);
    } else if (arg == "--retry-after") {
      options.retry_after = value;
    } else if (arg == "--dump-dir") {
      options.dump_dir = value;
    } else if (arg == "--expect") {
      if (!ParseInt(value, 0, 1LL << 40, number)) return UsageError("--expect needs a count");
      expect = number;
    } else {
      // i already points at the value, so the option's name is one place back.
      return UsageError(std::string("unknown option ") + argv[i - 1]);
    }
  }
  if (!quiet) options.print = PrintLine;
  // A long run needs only the counters, not every body in memory.
  options.keep_requests = false;

  // Signals are taken by sigtimedwait below; blocked before the server's threads start so
  // none of them receives one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  lumetra::partner::PartnerEndpoint endpoint(options);
  auto port = endpoint.Start();
  if (!port) {
    std::fprintf(stderr, "partner-endpoint: %s\n", port.error().message().c_str());
    return 1;
  }
  // Done only after Start has succeeded, so the appearance of the file tells a waiting script that
  // the endpoint is up and which port it got.
  if (!port_file.empty()) {
    // Written to a temporary name and renamed, so a reader never sees a partial number.
    const std::string temp = port_file + ".tmp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename.
    std::ofstream(temp) << *port << "\n";
    if (std::rename(temp.c_str(), port_file.c_str()) != 0) {
      std::fprintf(stderr, "partner-endpoint: can't write %s: %s\n", port_file.c_str(), std::strerror(errno));
      return 1;
    }
  }
  PrintLine("partner-endpoint listening on " + endpoint.BaseUrl());

  // Without --expect the report counts as already made, so the loop never converts -1 to an
  // unsigned count. With --expect 0 the condition holds at the first check.
  bool expect_reported = expect < 0;
  const timespec tick{0, 200 * 1000 * 1000};
  while (true) {
    // Serves as both the signal wait and the 200 ms timer: on a timeout it returns -1, and the
    // loop goes on to check the expected count. The report can thus come up to about 200 ms after
    // the last envelope.
    const int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (!expect_reported && endpoint.Stats().unique_uids >= static_cast<uint64_t>(expect)) {
      PrintLine("all expected envelopes arrived: " + endpoint.Summary(static_cast<uint64_t>(expect)));
      expect_reported = true;
    }
  }
  endpoint.Stop();

  const auto s = endpoint.Stats();
  // Large enough for any counts: the fixed text takes 73 characters and five 64-bit numbers at
  // most 20 digits each, 173 in all plus the terminator.
  char totals[256];
  std::snprintf(totals, sizeof totals,
                "totals: %llu requests, %llu event batches, %llu site documents, %llu rejected, %llu envelopes",
                static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.event_batches),
                static_cast<unsigned long long>(s.site_documents), static_cast<unsigned long long>(s.rejected),
                static_cast<unsigned long long>(s.envelopes));
  PrintLine(totals);
  // Printed even if the count was reported earlier, since duplicates may have arrived after that,
  // and also when the run was stopped before all envelopes came.
  if (expect >= 0) PrintLine(endpoint.Summary(static_cast<uint64_t>(expect)));
  return 0;
}
