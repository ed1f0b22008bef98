// The TLS set-up of the MQTT transport (MqttTransport::ConfigureTls, ConfigureBrokerTls):
// certificate pools and key pairs read from PEM files, the TLS files of a broker link
// (LinkTls), which the link reads again at every connection attempt, and what a failed
// TLS attempt means in words an owner can act on (TlsFailureHint).
//
// CertPool and LinkTls are plain values. The free functions keep no state and are safe
// from any thread.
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

// The service's settings (environment variables) that name the broker TLS files given to
// MqttTransport::ConfigureBrokerTls; every report about one of these files names its
// setting, so the owner knows what to fix.
inline constexpr const char* kBrokerCaFileSetting = "LUMETRA_MQTT_CA_FILE";
inline constexpr const char* kBrokerCertFileSetting = "LUMETRA_MQTT_CERT_FILE";
inline constexpr const char* kBrokerKeyFileSetting = "LUMETRA_MQTT_KEY_FILE";

// Where the system keeps its trusted roots: the CA of an ssl:// broker for which no CA
// file is named.
inline constexpr const char* kSystemCaDir = "/etc/ssl/certs";

// One TLS file of the broker link: its path (empty: none) and the setting that named it.
struct TlsFile {
  std::string path;
  std::string setting;
};

// The TLS of a broker link reached over ssl:// or mqtts://. The link reads the files again
// at every connection attempt, so a file put in place or mended after start-up is used by
// the next attempt, and a file that fails never takes the others with it.
struct LinkTls {
  TlsFile ca;           // PEM certificates of the CAs that may sign the broker's certificate
  std::string ca_dir;   // hashed CA directory, used when no CA file is named
  TlsFile cert;         // the client's PEM certificate chain (with `key`, or neither)
  TlsFile key;          // its PEM private key, not encrypted
  std::string alpn;     // the application protocol offered, when not empty
};

// Reads every file `tls` names as a connection attempt will: the CA file must hold a
// certificate, the chain and the key must load and belong together. The error names
// every file that fails, each with its setting, path and reason.
Status CheckLinkTlsFiles(const LinkTls& tls);

// What a failed connection attempt to a TLS broker means, for the attempt's error line:
// `error` is the link's error and `library_error` the TLS library's first error line of
// the attempt (empty when it gave none). Empty when there is nothing to add.
std::string TlsFailureHint(const LinkTls& tls, std::string_view error, std::string_view library_error);

}  // namespace vesk
