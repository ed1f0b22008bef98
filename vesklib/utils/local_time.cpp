/*
 * Turns microseconds since the epoch into local-time text, appending the date and time first, then
 * the optional fraction and zone that the style asks for. LocalTimeText wraps AppendLocalTime for
 * callers without a buffer, and NowUnixMicros supplies the clock in the same unit.
 */
#include "vesklib/utils/local_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vesk {

void AppendLocalTime(std::string& out, int64_t unix_micros, const LocalTimeStyle& style) {
  // Floor division, so times before the epoch keep a positive fraction of their second.
  int64_t seconds = unix_micros / 1000000;
  int64_t micros = unix_micros % 1000000;
  // For -1 the division gives second 0 and remainder -1, which become second -1 and 999999
  // microseconds.
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, style.separator, local.tm_hour, local.tm_min, local.tm_sec);
  out.append(buf, static_cast<std::size_t>(n));

  if (style.fraction == SubSecond::kMillis) {
    const int millis = static_cast<int>(micros / 1000);
    if (millis != 0) {
      char digits[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                        static_cast<char>('0' + millis % 10)};
      // 500 ms shrinks from ".500" to ".5"; the loop stops before the dot because a nonzero
      // `millis` has a nonzero digit.
      std::size_t len = 4;
      while (digits[len - 1] == '0') --len;
      out.append(digits, len);
    }
  }

  if (!style.zone_offset) return;
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // Zones with offsets in seconds (old local mean times) are cut to the minute.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  // The sign comes from `offset` because `minutes` is already absolute: -12600 seconds gives 210
  // minutes, written "-03:30".
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  out.append(buf, static_cast<std::size_t>(n));
}

std::string LocalTimeText(int64_t unix_micros, const LocalTimeStyle& style) {
  std::string out;
  // Room for the usual longest text, 19 + 4 + 6 = 29 characters.
  out.reserve(32);
  AppendLocalTime(out, unix_micros, style);
  return out;
}

int64_t NowUnixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vesk
