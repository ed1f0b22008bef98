#include "vesklib/mqtt_tls.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vesklib/address.h"
#include "vesklib/log/logger.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/strcat.h"

namespace vesk {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Refuses to prompt on the terminal for the pass phrase of an encrypted key.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::string OpenSslErrorText(const std::string& fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fallback + ": " + buf;
}

}  // namespace

std::size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  std::size_t added = 0;
  if (!bio) return 0;
  // PEM_read_bio_X509 skips blocks of other types; it stops at the end or at a
  // certificate that does not parse.
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)}) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    pem_.append(data, static_cast<std::size_t>(len));
    ++added;
  }
  ERR_clear_error();
  count_ += added;
  return added;
}

Result<CertPool> getCACertPool(const std::string& cert_dir) {
  Result<std::string> first = ReadWholeFile(JoinPath({cert_dir, "root-ca-1.pem"}));
  if (!first) return std::unexpected(first.error());
  CertPool pool;
  pool.AppendCertsFromPEM(*first);
  for (const char* name : {"root-ca-2.pem", "root-ca-3.pem"}) {
    if (Result<std::string> more = ReadWholeFile(JoinPath({cert_dir, name}))) pool.AppendCertsFromPEM(*more);
  }
  log::Info("CA certificates are loaded.");
  return pool;
}

Result<CertPool> getCertPool(const std::string& path) {
  Result<std::string> data = ReadWholeFile(path);
  if (!data) return std::unexpected(data.error());
  CertPool pool;
  pool.AppendCertsFromPEM(*data);
  log::Info("Certificate is loaded.");
  return pool;
}

Status LoadX509KeyPair(const std::string& cert_path, const std::string& key_path) {
  Result<std::string> cert_pem = ReadWholeFile(cert_path);
  if (!cert_pem) return cert_pem.error();
  Result<std::string> key_pem = ReadWholeFile(key_path);
  if (!key_pem) return key_pem.error();

  BioPtr cert_bio = MemBio(*cert_pem);
  X509Ptr leaf(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!leaf) return Error(OpenSslErrorText("tls: failed to find any PEM certificate in " + cert_path));

  BioPtr key_bio = MemBio(*key_pem);
  PkeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key) return Error(OpenSslErrorText("tls: failed to read the private key in " + key_path));

  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return {};
}

Status MqttTransport::ConfigureTls(const std::string& private_key_file_name, const std::string& cert_file_name,
                                   const std::string& cert_dir, bool is_aws) {
  cert_dir_ = cert_dir;
  // A name that is not given names no file: joined with the directory it would name
  // the directory itself, which is neither a certificate nor a key.
  const std::string key_path = IsBlank(private_key_file_name) ? "" : JoinPath({cert_dir, private_key_file_name});
  const std::string cert_path = IsBlank(cert_file_name) ? "" : JoinPath({cert_dir, cert_file_name});

  Result<CertPool> roots = getCACertPool(cert_dir_);
  if (!roots) return roots.error();

  if (!IsBlank(cert_path)) {
    // Requiring and verifying a client certificate against this pool are settings of
    // a TLS server, which a client does not use; reading it still reports an
    // unreadable certificate file before any connection is tried.
    Result<CertPool> client_ca = getCertPool(cert_path);
    if (!client_ca) return client_ca.error();
  }

  if (!key_path.empty()) {
    if (cert_path.empty()) return Error("key specified but cert is not specified");
    if (Status st = LoadX509KeyPair(cert_path, key_path); !st.ok()) return st;
  }

  // The client takes its trusted roots from one file: the certificates gathered from
  // the root files go into a private directory that lives as long as the transport.
  if (tls_dir_.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumetra-tls-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return Error(ErrnoText("mkdtemp", pattern, errno));
    tls_dir_ = pattern;
  }
  const std::string roots_file = JoinPath({tls_dir_, "roots.pem"});
  {
    std::ofstream out(roots_file, std::ios::binary | std::ios::trunc);
    out << roots->pem();
    if (!out) return Error(ErrnoText("write", roots_file, errno));
  }
  // Only a broker reached over TLS (ssl://) uses these settings; for a tcp:// broker
  // they are checked above and kept out of the connection.
  if (!connection_->broker().tls) return {};
  // The client reads the chain and the key from their own files when it connects; the
  // key is never copied anywhere.
  return connection_->UseTls(roots_file, "", key_path.empty() ? "" : cert_path, key_path,
                             is_aws ? "x-amzn-mqtt-ca" : "");
}

Status MqttTransport::ConfigureBrokerTls(const std::string& ca_file, const std::string& cert_file,
                                         const std::string& key_file) {
  if (cert_file.empty() != key_file.empty()) {
    return Error("a client certificate and its key must be given together");
  }
  // Each file is read here, so a wrong path is reported at start-up and not only as a
  // failed handshake later.
  if (!ca_file.empty()) {
    Result<CertPool> roots = getCertPool(ca_file);
    if (!roots) return roots.error();
    if (roots->size() == 0) return Error(StrCat("no certificate in ", ca_file));
  }
  if (!cert_file.empty()) {
    if (Status st = LoadX509KeyPair(cert_file, key_file); !st.ok()) return st;
  }
  if (!connection_->broker().tls) return {};
  // Without a CA file of its own the broker is checked against the system's roots.
  return connection_->UseTls(ca_file, ca_file.empty() ? "/etc/ssl/certs" : "", cert_file, key_file, "");
}

}  // namespace vesk
