// Local-time text of the system's time stamps: the envelope's creation time, the
// configuration's save time, the batch file names and the log lines all come from here,
// each at its own precision, so they cannot drift apart.
//
// Stateless; safe from any thread (the zone is the process's TZ, read by localtime_r).
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// What follows the seconds.
enum class SubSecond {
  kNone,
  // ".123": milliseconds cut (not rounded), trailing zeros dropped, nothing when zero.
  kMillis,
};

struct LocalTimeStyle {
  // Between date and time: 'T' for RFC 3339, ' ' for the JSON log lines.
  char separator = 'T';
  SubSecond fraction = SubSecond::kNone;
  // "Z" when the zone is UTC, otherwise "+hh:mm" / "-hh:mm"; false writes no zone.
  bool zone_offset = true;
};

// 2020-12-11T20:00:24+01:00: the configuration's save time and batch file names.
inline constexpr LocalTimeStyle kLocalTimeToSecond{'T', SubSecond::kNone, true};
// 2020-12-11T20:00:24.5+01:00: the envelope's creation time.
inline constexpr LocalTimeStyle kLocalTimeToMilli{'T', SubSecond::kMillis, true};

// Appends `unix_micros` (microseconds since the epoch, negative values allowed) as local
// time "YYYY-MM-DD<sep>hh:mm:ss[.fff][zone]".
void AppendLocalTime(std::string& out, int64_t unix_micros, const LocalTimeStyle& style);
std::string LocalTimeText(int64_t unix_micros, const LocalTimeStyle& style);

// The wall clock in microseconds since the epoch.
int64_t NowUnixMicros();

}  // namespace vesk
