// Certificate pools and key pairs read from PEM files, for the TLS set-up of the MQTT
// transport (MqttTransport::ConfigureTls).
//
// CertPool is a plain value: the certificates it holds, kept as PEM text in the order
// they were added. The free functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vesklib/utils/error.h"

namespace vesk {

class CertPool {
 public:
  // Adds every certificate found in `pem`. Other PEM blocks, text around them and
  // certificates that do not parse add nothing; that is no error. Returns how many
  // certificates were added.
  std::size_t AppendCertsFromPEM(std::string_view pem);

  std::size_t size() const { return count_; }
  // Every certificate of the pool as PEM, one after the other.
  const std::string& pem() const { return pem_; }

 private:
  std::string pem_;
  std::size_t count_ = 0;
};

// The trusted roots: every certificate in <cert_dir>/root-ca-1.pem (which must be
// readable) and in root-ca-2.pem and root-ca-3.pem when those can be read.
Result<CertPool> getCACertPool(const std::string& cert_dir);

// Every certificate in one PEM file; the read error when the file can't be read.
Result<CertPool> getCertPool(const std::string& path);

// Checks that the PEM certificate chain at `cert_path` and the PEM private key at
// `key_path` load and belong together. Encrypted keys are refused, never prompted for.
Status LoadX509KeyPair(const std::string& cert_path, const std::string& key_path);

}  // namespace vesk
