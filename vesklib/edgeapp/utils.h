// SetupLog: configures the process-wide logger once at start-up from the configuration's
// log file path, level name and format name. Called from the start-up task before any
// other task runs; the logger itself is safe to use from every task afterwards.
#pragma once

#include <string>

#include "vesklib/log/rotating_file.h"

namespace vesk::edgeapp {

// Format "json" (exactly) selects JSON lines, anything else the text format; an unknown
// level name gives debug; a non-empty path sends every further line to a size-rotated
// file at that path, an empty one leaves the lines on standard error. Never fails.
void SetupLog(const std::string& log_file, const std::string& level, const std::string& format,
              log::RotatingFileOptions file_options = {});

}  // namespace vesk::edgeapp
