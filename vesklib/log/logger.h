// The process-wide leveled logger.
//
// Every part of the system logs through the free functions below (log::Info("text", value)).
// A line is written when its level is at or above the configured level. The level is one
// atomic word, so it can be changed at run time from any thread. Formatting and output of
// one line happen under one lock, so lines of different threads never interleave.
// Until SetupLog (edgeapp) configures it, lines go to standard error in the text format
// at info level. Lines on standard error start with their syslog priority ("<3>" for an
// error) when standard error is the journal's stream (JOURNAL_STREAM names it), so the
// journal files them by priority; a log file's lines are never changed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/utils/strcat.h"

namespace vesk::log {

// Most severe first; a larger value is more verbose.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

enum class Format { kText, kJson };

// Accepts "panic", "fatal", "error", "warn", "warning", "info", "debug", "trace" in any
// letter case; anything else gives nothing.
std::optional<Level> ParseLevel(std::string_view name);
// Canonical name: "panic" … "warning" … "trace".
std::string_view LevelName(Level level);

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

void SetFormat(Format format);
Format GetFormat();

// Where formatted lines go. Write receives one whole line, newline included, and is
// called with the logger's lock held.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Lets go of the destination so that the next line opens it anew (a log file moved
  // away by logrotate); true when there was a file to reopen. Called with the lock held.
  virtual bool Reopen() { return false; }
};

// Replaces the destination (nullptr restores standard error).
void SetSink(std::shared_ptr<Sink> sink);
// Reopen() of the current destination; false on standard error.
bool ReopenSink();

// The syslog priority prefix of a level on the journal's stream: "<2>" (panic, fatal),
// "<3>" (error), "<4>" (warning), "<6>" (info), "<7>" (debug, trace).
std::string_view JournalPrefix(Level level);
// Whether lines on standard error carry that prefix; found from JOURNAL_STREAM and the
// descriptor of standard error when first needed, unless set here (nothing: find out
// again at the next line).
void SetJournalPrefix(std::optional<bool> on);
bool JournalPrefixOn();

// Formats one line as the current format would, for a given local time in
// microseconds since the epoch. Exposed for tests of the exact layout.
std::string FormatLine(Format format, Level level, std::string_view message, int64_t unix_micros);

// Writes a message at a level (if enabled).
void Write(Level level, std::string_view message);

template <class... P> void Panic(const P&... p) { if (Enabled(Level::kPanic)) Write(Level::kPanic, StrCat(p...)); }
template <class... P> void Fatal(const P&... p) { if (Enabled(Level::kFatal)) Write(Level::kFatal, StrCat(p...)); }
template <class... P> void Error(const P&... p) { if (Enabled(Level::kError)) Write(Level::kError, StrCat(p...)); }
template <class... P> void Warn(const P&... p) { if (Enabled(Level::kWarning)) Write(Level::kWarning, StrCat(p...)); }
template <class... P> void Info(const P&... p) { if (Enabled(Level::kInfo)) Write(Level::kInfo, StrCat(p...)); }
template <class... P> void Debug(const P&... p) { if (Enabled(Level::kDebug)) Write(Level::kDebug, StrCat(p...)); }
template <class... P> void Trace(const P&... p) { if (Enabled(Level::kTrace)) Write(Level::kTrace, StrCat(p...)); }

}  // namespace vesk::log
