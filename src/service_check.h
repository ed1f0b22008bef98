// The dry run of the settings (`lumetra --check -c DIR`): reads the configuration as
// start-up would, without writing anything, and checks what start-up would only find out
// later: the broker URI and client id, the broker's TLS files, the partner's URL and the
// partner's CA file. Each problem names its file and its key.
//
// Plain functions; no state.
#pragma once

#include <string>
#include <vector>

#include "src/service_waits.h"

namespace lumetra {

struct SettingProblem {
  std::string file;  // the configuration file, or the path a TLS setting names
  std::string key;   // the configuration key or the environment variable
  std::string problem;
  // Said for information only (the seeded defaults were checked instead of a missing file).
  bool note = false;
};

// `partner_ca_file`: the value of LUMETRA_PARTNER_CA_FILE (empty when unset).
std::vector<SettingProblem> CheckSettings(const std::string& work_dir, const BrokerTlsFiles& broker_tls,
                                          const std::string& partner_ca_file);

// Runs the check, prints one line per problem and a verdict to standard output; the exit
// status: 0 when the settings are usable, 1 when not.
int RunSettingsCheck(const std::string& work_dir, const BrokerTlsFiles& broker_tls,
                     const std::string& partner_ca_file);

}  // namespace lumetra
