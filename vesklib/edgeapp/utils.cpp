/*
 * Turns three configuration strings into logger settings, one step each.
 */
#include "vesklib/edgeapp/utils.h"

#include <memory>

#include "vesklib/log/logger.h"

namespace vesk::edgeapp {

void SetupLog(const std::string& log_file, const std::string& level, const std::string& format,
              log::RotatingFileOptions file_options) {
  log::SetFormat(format == "json" ? log::Format::kJson : log::Format::kText);
  log::SetLevel(log::ParseLevel(level).value_or(log::Level::kDebug));
  // With an empty path, file_options goes unused and the sink stays as it was.
  if (!log_file.empty()) log::SetSink(std::make_shared<log::RotatingFile>(log_file, std::move(file_options)));
}

}  // namespace vesk::edgeapp
