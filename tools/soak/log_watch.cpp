/*
 * Counts telling lines in a log that is still being written. Each call of Totals reads what was
 * added since `offset_`, joins it to the unfinished line kept in `partial_`, passes the complete
 * lines to CountLogLines and adds the result to the running totals.
 */
#include "tools/soak/log_watch.h"

#include <fstream>

namespace lumetra::soak {

LogCounts CountLogLines(std::string_view text) {
  LogCounts c;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(from, nl - from);
    // The tests are independent, so one line can raise several counters.
    if (line.find("HTTP publish error") != std::string_view::npos) ++c.http_errors;
    if (line.find("Connection lost with MQTT broker") != std::string_view::npos) ++c.connection_losses;
    if (line.find("ERRO") != std::string_view::npos) {
      ++c.error_lines;
    }
    from = nl + 1;
  }
  return c;
}

LogCounts LogWatch::Totals() {
  std::ifstream in(path_, std::ios::binary);
  // A log that can't be opened, perhaps not created yet, leaves the totals as they were.
  if (!in) return totals_;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  // A log rotated under us starts again from its beginning.
  if (size < offset_) offset_ = 0;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string fresh(size - offset_, '\0');
  in.read(fresh.data(), static_cast<std::streamsize>(fresh.size()));
  // A short read would leave zero bytes at the end; they are cut off so that `offset_` moves only
  // past bytes really read.
  fresh.resize(static_cast<size_t>(in.gcount()));
  offset_ += fresh.size();
  partial_ += fresh;
  const size_t last_nl = partial_.rfind('\n');
  if (last_nl == std::string::npos) return totals_;
  // Only whole lines are counted. If one read ends in "ERR" and the next begins with "O", the line
  // is counted once, when its newline arrives.
  const LogCounts c = CountLogLines(std::string_view(partial_).substr(0, last_nl + 1));
  partial_.erase(0, last_nl + 1);
  totals_.http_errors += c.http_errors;
  totals_.connection_losses += c.connection_losses;
  totals_.error_lines += c.error_lines;
  return totals_;
}

}  // namespace lumetra::soak
