// The dry run of the settings (`lumetra --check -c DIR`): reads the configuration as
// start-up would, without writing anything, and checks what start-up would only find out
// later, or never say: the broker URI and client id, the broker's TLS files, the partner's
// URL and CA file, keys the service does not know (with the nearest known one), an empty
// partner id, the package's placeholder partner, the log level and format, the batch
// limits and the log file. It reads the live file or says why it can't; it falls back to
// the defaults only where start-up would. Each finding names its file and its key.
// Problems stop the service from working as meant (exit 1); warnings are worth a look.
//
// Plain functions; no state.
#pragma once

#include <string>
#include <vector>

#include "src/service_waits.h"

namespace lumetra {

struct SettingProblem {
  enum class Severity { kProblem, kWarning, kNote };
  std::string file;  // the configuration file, or the path a TLS setting names
  std::string key;   // the configuration key or the environment variable
  std::string problem;
  // A problem makes the settings unusable; a warning does not; a note is for information
  // only (the seeded defaults were checked instead of a missing file).
  Severity severity = Severity::kProblem;
};

// `partner_ca_file`: the value of LUMETRA_PARTNER_CA_FILE (empty when unset).
std::vector<SettingProblem> CheckSettings(const std::string& work_dir, const BrokerTlsFiles& broker_tls,
                                          const std::string& partner_ca_file);

// Runs the check, prints one line per problem and a verdict to standard output; the exit
// status: 0 when the settings are usable, 1 when not.
int RunSettingsCheck(const std::string& work_dir, const BrokerTlsFiles& broker_tls,
                     const std::string& partner_ca_file);

}  // namespace lumetra
