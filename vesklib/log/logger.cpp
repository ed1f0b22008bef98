/*
 * Formats log messages and hands each finished line to the installed sink, or to standard error
 * when there is none. The level, the format and the journal decision are independent atomics that
 * can be changed at any time, while the sink pointer is guarded by one mutex. Write holds that
 * mutex from formatting through output. The level filter is applied by the templates in the header
 * before they build a message; Write takes the level as given.
 */
#include "vesklib/log/logger.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vesklib/json/writer.h"
#include "vesklib/utils/local_time.h"

namespace vesk::log {

namespace {

// The name serves ParseLevel and JSON lines, the tag serves text lines, and the colour is an ANSI
// foreground code (31 red, 33 yellow, 36 cyan, 37 white).
struct LevelInfo {
  std::string_view name;
  std::string_view tag;
  int colour;
};

// Indexed by the numeric value of Level, so the rows must keep the order of that enum.
constexpr LevelInfo kLevels[] = {
    {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
    {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
};

// Relaxed access is enough for these words, as no other data is published through them.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<int> g_format{static_cast<int>(Format::kText)};
// -1: not yet found out; 0 or 1 after.
std::atomic<int> g_journal{-1};

// JOURNAL_STREAM is "<device>:<inode>" of the stream systemd connected; it is inherited by
// children whose standard error goes elsewhere, so the descriptor must match it.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// Guards the sink and serialises formatting plus output of one line.
std::mutex& SinkMutex() {
  // A function-local static is built on first use, so logging also works from the initialisers of
  // other static objects.
  static std::mutex mu;
  return mu;
}
// Returns the shared pointer itself by reference, so callers must hold SinkMutex for as long as
// they use it.
std::shared_ptr<Sink>& CurrentSink() {
  static std::shared_ptr<Sink> sink;
  return sink;
}

// Folds ASCII letters only and is independent of the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "2006-01-02<sep>15:04:05.999" in local time, trailing zeros of the fraction removed.
void AppendLineTime(std::string& out, int64_t unix_micros, char separator) {
  AppendLocalTime(out, unix_micros, LocalTimeStyle{separator, SubSecond::kMillis, false});
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so a two-byte letter counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  // The table only knows "warning", so the short form is matched separately.
  if (EqualFold(name, "warn")) return Level::kWarning;
  for (int i = 0; i < 7; ++i) {
    if (EqualFold(name, kLevels[i].name)) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string_view LevelName(Level level) { return kLevels[static_cast<int>(level)].name; }

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
void SetFormat(Format format) { g_format.store(static_cast<int>(format), std::memory_order_relaxed); }
Format GetFormat() { return static_cast<Format>(g_format.load(std::memory_order_relaxed)); }

void SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(SinkMutex());
  // If this drops the last reference, the old sink is destroyed with the lock held; its destructor
  // must not log, or it would wait for this same mutex.
  CurrentSink() = std::move(sink);
}

bool ReopenSink() {
  std::lock_guard lock(SinkMutex());
  auto& sink = CurrentSink();
  return sink && sink->Reopen();
}

std::string_view JournalPrefix(Level level) {
  static constexpr std::string_view kPrefixes[] = {"<2>", "<2>", "<3>", "<4>", "<6>", "<7>", "<7>"};
  return kPrefixes[static_cast<int>(level)];
}

void SetJournalPrefix(std::optional<bool> on) { g_journal.store(on ? (*on ? 1 : 0) : -1, std::memory_order_relaxed); }

bool JournalPrefixOn() {
  int on = g_journal.load(std::memory_order_relaxed);
  if (on < 0) {
    // The answer is stored, so later lines skip the environment lookup and fstat until
    // SetJournalPrefix puts back -1.
    on = StderrIsJournal() ? 1 : 0;
    g_journal.store(on, std::memory_order_relaxed);
  }
  return on == 1;
}

std::string FormatLine(Format format, Level level, std::string_view message, int64_t unix_micros) {
  const LevelInfo& info = kLevels[static_cast<int>(level)];
  std::string line;
  line.reserve(message.size() + 80);
  if (format == Format::kJson) {
    json::Writer w(line);
    w.BeginObject().Member("level", info.name).Member("msg", message).Key("time");
    std::string time;
    AppendLineTime(time, unix_micros, ' ');
    w.String(time).EndObject();
    line.push_back('\n');
    return line;
  }
  // Only the text form drops a final newline, and just one; the JSON branch has already returned
  // with it escaped inside msg.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line.append("\x1b[");
  line.append(std::to_string(info.colour));
  line.push_back('m');
  line.append(info.tag);
  line.append("\x1b[0m[");
  AppendLineTime(line, unix_micros, 'T');
  line.append("] ");
  line.append(message);
  // Pads short messages to 44 code points: "started" has 7 and gets 37 spaces, while 44 or more
  // get none.
  for (std::size_t n = CodePoints(message); n < 44; ++n) line.push_back(' ');
  line.append(" \n");
  return line;
}

void Write(Level level, std::string_view message) {
  // Taken before waiting for the lock, so the line shows when the message was logged rather than
  // when its turn came.
  const int64_t now = NowUnixMicros();
  std::lock_guard lock(SinkMutex());
  std::string line = FormatLine(GetFormat(), level, message, now);
  if (auto& sink = CurrentSink()) {
    sink->Write(line);
  } else {
    if (JournalPrefixOn()) line.insert(0, JournalPrefix(level));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace vesk::log
