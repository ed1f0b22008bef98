#include "vesklib/mqtt_tls.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>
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

// The first certificate of a PEM chain, or why there is none.
Result<X509Ptr> FirstCertificate(const std::string& pem, const std::string& path) {
  BioPtr bio = MemBio(pem);
  X509Ptr leaf(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!leaf) return std::unexpected(Error(OpenSslErrorText("tls: failed to find any PEM certificate in " + path)));
  return leaf;
}

Result<PkeyPtr> PrivateKey(const std::string& pem, const std::string& path) {
  BioPtr bio = MemBio(pem);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key) return std::unexpected(Error(OpenSslErrorText("tls: failed to read the private key in " + path)));
  return key;
}

// "SETTING: reason", or the reason alone for a file no setting named.
std::string FileProblem(const TlsFile& file, const std::string& reason) {
  return file.setting.empty() ? reason : StrCat(file.setting, ": ", reason);
}

// How the client certificate is named in a hint: " (SETTING PATH)", or "" without one.
std::string CertReference(const LinkTls& tls) {
  if (tls.cert.path.empty()) return {};
  return tls.cert.setting.empty() ? StrCat(" (", tls.cert.path, ")") : StrCat(" (", tls.cert.setting, " ", tls.cert.path, ")");
}

bool Mentions(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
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
  Result<X509Ptr> leaf = FirstCertificate(*cert_pem, cert_path);
  if (!leaf) return leaf.error();
  Result<PkeyPtr> key = PrivateKey(*key_pem, key_path);
  if (!key) return key.error();
  if (X509_check_private_key(leaf->get(), key->get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return {};
}

Status CheckLinkTlsFiles(const LinkTls& tls) {
  std::vector<std::string> problems;
  if (!tls.ca.path.empty()) {
    if (Result<std::string> pem = ReadWholeFile(tls.ca.path); !pem) {
      problems.push_back(FileProblem(tls.ca, pem.error().message()));
    } else if (CertPool pool; pool.AppendCertsFromPEM(*pem) == 0) {
      problems.push_back(FileProblem(tls.ca, StrCat("no certificate in ", tls.ca.path)));
    }
  }
  // Both files are read, so that one attempt reports every one that fails.
  std::optional<X509Ptr> leaf;
  std::optional<PkeyPtr> key;
  if (!tls.cert.path.empty()) {
    Result<std::string> pem = ReadWholeFile(tls.cert.path);
    Result<X509Ptr> cert = pem ? FirstCertificate(*pem, tls.cert.path) : std::unexpected(pem.error());
    if (cert) {
      leaf = std::move(*cert);
    } else {
      problems.push_back(FileProblem(tls.cert, cert.error().message()));
    }
  }
  if (!tls.key.path.empty()) {
    Result<std::string> pem = ReadWholeFile(tls.key.path);
    Result<PkeyPtr> loaded = pem ? PrivateKey(*pem, tls.key.path) : std::unexpected(pem.error());
    if (loaded) {
      key = std::move(*loaded);
    } else {
      problems.push_back(FileProblem(tls.key, loaded.error().message()));
    }
  }
  if (leaf && key && X509_check_private_key(leaf->get(), key->get()) != 1) {
    ERR_clear_error();
    problems.push_back(FileProblem(tls.key, StrCat("tls: the private key in ", tls.key.path,
                                                   " does not match the certificate in ", tls.cert.path)));
  }
  if (problems.empty()) return {};
  std::string text;
  for (const std::string& p : problems) text += text.empty() ? p : StrCat("; ", p);
  return Error(text);
}

std::string TlsFailureHint(const LinkTls& tls, std::string_view error, std::string_view library_error) {
  const bool has_cert = !tls.cert.path.empty();
  // Alerts the broker sends about the client certificate.
  if (Mentions(library_error, {"alert unknown ca"})) {
    return StrCat("the broker does not trust the client certificate: the CA that signed it is unknown to the broker",
                  CertReference(tls));
  }
  if (Mentions(library_error, {"alert certificate required"}) && !has_cert) {
    return "the broker asks for a client certificate, and none is set";
  }
  if (Mentions(library_error, {"alert bad certificate", "alert certificate unknown", "alert certificate expired",
                               "alert certificate revoked", "alert unsupported certificate",
                               "alert certificate required"})) {
    return StrCat("the broker refused the client certificate", CertReference(tls));
  }
  // The client's own check of the broker's certificate.
  if (Mentions(library_error, {"certificate verify failed"})) {
    std::string roots = tls.ca.path.empty() ? StrCat("the CA directory ", tls.ca_dir)
                        : tls.ca.setting.empty() ? tls.ca.path
                                                 : StrCat(tls.ca.setting, " ", tls.ca.path);
    return StrCat("the broker's certificate was not accepted: it is not signed by a CA in ", roots,
                  ", or it does not name the broker's host");
  }
  // A broker that refuses the client certificate often ends the session before its alert
  // can be read; the bare socket error would hide why. Under TLS 1.3 the broker checks the
  // certificate after the client thinks the handshake is done, so the refusal can also
  // arrive as a broken answer to the CONNECT ("Protocol error").
  if (library_error.empty() && error.starts_with("MQTT error: ") &&
      Mentions(error, {"reset", "lost", "closed", "Protocol error"})) {
    return has_cert ? StrCat("the broker ended the TLS session before accepting the connection: it may not trust the "
                             "client certificate",
                             CertReference(tls))
                    : std::string("the broker ended the TLS session before accepting the connection: it may ask for a "
                                  "client certificate, and none is set");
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
  // The client reads the chain and the key from their own files at every connection
  // attempt; the key is never copied anywhere.
  LinkTls tls;
  tls.ca = {roots_file, StrCat("root-ca-*.pem of ", cert_dir.empty() ? std::string(".") : cert_dir, ", gathered in")};
  if (!key_path.empty()) {
    tls.cert = {cert_path, "CertFileName"};
    tls.key = {key_path, "PrivateKeyFileName"};
  }
  if (is_aws) tls.alpn = "x-amzn-mqtt-ca";
  return connection_->UseTls(std::move(tls));
}

Status MqttTransport::ConfigureBrokerTls(const std::string& ca_file, const std::string& cert_file,
                                         const std::string& key_file) {
  LinkTls tls;
  // Without a CA file of its own the broker is checked against the system's roots.
  tls.ca = {ca_file, kBrokerCaFileSetting};
  if (ca_file.empty()) tls.ca_dir = kSystemCaDir;
  // A certificate without its key (or the reverse) can't be mended by a file put in place
  // later; the CA still holds, and the link goes without a client certificate.
  Status pairing;
  if (cert_file.empty() != key_file.empty()) {
    const char* given = cert_file.empty() ? kBrokerKeyFileSetting : kBrokerCertFileSetting;
    const char* missing = cert_file.empty() ? kBrokerCertFileSetting : kBrokerKeyFileSetting;
    pairing = Error(StrCat(given, " is set without ", missing,
                           ": a client certificate and its key must be given together; the client certificate is "
                           "not used"));
  } else {
    tls.cert = {cert_file, kBrokerCertFileSetting};
    tls.key = {key_file, kBrokerKeyFileSetting};
  }
  if (!connection_->broker().tls) {
    // A tcp:// broker uses none of the files; they are still read, so that a mistake in
    // them is not silent.
    if (!pairing.ok()) return pairing;
    return CheckLinkTlsFiles(tls);
  }
  // Only recorded here: every connection attempt reads the files again and reports each
  // one that is missing or does not load, so a file put in place later is used by the
  // next attempt.
  if (Status st = connection_->UseTls(std::move(tls)); !st.ok()) return st;
  return pairing;
}

}  // namespace vesk
