#include "src/service_check.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "src/model/configs.h"
#include "vesklib/mqtt_broker_uri.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/strcat.h"

namespace lumetra {

namespace {

namespace fs = std::filesystem;
using vesk::StrCat;

constexpr const char* kConfigFile = "data/config.json";
constexpr const char* kDefaultsFile = "defaults/config.json";

// The configuration start-up would load: data/config.json, or the defaults it would be
// seeded from when it is missing. Read from a private copy, so the check writes nothing
// into the work directory. Empty values and a problem when there is none.
std::optional<ConfigValues> LoadSettings(const std::string& work_dir, std::vector<SettingProblem>& problems) {
  const std::string config = vesk::JoinPath({work_dir, kConfigFile});
  const std::string defaults = vesk::JoinPath({work_dir, kDefaultsFile});
  std::string source = config;
  if (!vesk::FileExists(config)) {
    if (!fs::is_directory(vesk::JoinPath({work_dir, "data"}))) {
      problems.push_back({config, "", "missing, and the work directory has no data/ folder to seed it in: a hand run "
                                      "needs data/ (and defaults/config.json) in the work directory"});
      return std::nullopt;
    }
    if (!vesk::FileExists(defaults)) {
      problems.push_back({config, "", StrCat("missing, and there is no ", defaults, " to seed it from")});
      return std::nullopt;
    }
    source = defaults;
  }
  std::error_code ec;
  const fs::path scratch = fs::temp_directory_path(ec) / StrCat("lumetra-check-", ::getpid());
  fs::create_directories(scratch / "data", ec);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{scratch};
  if (ec) {
    problems.push_back({source, "", StrCat("can't make a scratch copy to read: ", ec.message())});
    return std::nullopt;
  }
  fs::copy_file(source, scratch / "data" / "config.json", ec);
  if (ec) {
    problems.push_back({source, "", StrCat("can't read: ", ec.message())});
    return std::nullopt;
  }
  Configs configs(scratch.string());
  if (vesk::Status s = configs.LoadFromFile(); !s.ok()) {
    problems.push_back({source, "", s.message()});
    return std::nullopt;
  }
  if (source == defaults) {
    problems.push_back({config, "", StrCat("missing; start-up copies ", defaults, ", which was checked instead"), true});
  }
  return configs.Values();
}

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Checks that `path` is a readable PEM file holding what `kind` says; an empty text when it
// does, else the problem.
enum class Pem { kCertificates, kCertificate, kPrivateKey };
std::string CheckPemFile(const std::string& path, Pem kind) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
  if (!file) return StrCat("can't read: ", std::strerror(errno));
  ERR_clear_error();
  if (kind == Pem::kPrivateKey) {
    EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (!key) return StrCat("no usable private key (unencrypted PEM): ", OpenSslError());
    EVP_PKEY_free(key);
    return {};
  }
  X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  if (!cert) return StrCat("no PEM certificate: ", OpenSslError());
  X509_free(cert);
  return {};
}

// The certificate and key files belong together.
std::string CheckKeyMatchesCertificate(const std::string& cert_path, const std::string& key_path) {
  std::unique_ptr<std::FILE, FileCloser> cf(std::fopen(cert_path.c_str(), "r"));
  std::unique_ptr<std::FILE, FileCloser> kf(std::fopen(key_path.c_str(), "r"));
  if (!cf || !kf) return {};
  X509* cert = PEM_read_X509(cf.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr);
  std::string problem;
  if (cert && key && X509_check_private_key(cert, key) != 1) problem = "the key does not belong to the certificate";
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return problem;
}

void CheckBroker(const ConfigValues& v, const std::string& config, const BrokerTlsFiles& tls,
                 std::vector<SettingProblem>& problems) {
  auto uri = vesk::ParseBrokerUri(v.MqttServerURI);
  if (!uri) problems.push_back({config, "mqtt_server_uri", uri.error().message()});
  if (v.MqttClientIdPrefix.empty()) {
    problems.push_back({config, "mqtt_client_id_prefix", "empty: the broker needs a client id unique to this service"});
  }
  struct Named {
    const std::string& path;
    const char* variable;
    Pem kind;
  };
  const Named files[] = {{tls.ca_file, "LUMETRA_MQTT_CA_FILE", Pem::kCertificates},
                         {tls.cert_file, "LUMETRA_MQTT_CERT_FILE", Pem::kCertificate},
                         {tls.key_file, "LUMETRA_MQTT_KEY_FILE", Pem::kPrivateKey}};
  bool files_ok = true;
  for (const Named& f : files) {
    if (f.path.empty()) continue;
    if (std::string problem = CheckPemFile(f.path, f.kind); !problem.empty()) {
      problems.push_back({f.path, f.variable, problem});
      files_ok = false;
    }
  }
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    const bool has_cert = !tls.cert_file.empty();
    problems.push_back({has_cert ? tls.cert_file : tls.key_file,
                        has_cert ? "LUMETRA_MQTT_KEY_FILE" : "LUMETRA_MQTT_CERT_FILE",
                        "the client certificate and its key go together: set both or neither"});
  } else if (files_ok && !tls.cert_file.empty()) {
    if (std::string problem = CheckKeyMatchesCertificate(tls.cert_file, tls.key_file); !problem.empty()) {
      problems.push_back({tls.key_file, "LUMETRA_MQTT_KEY_FILE", problem});
    }
  }
  if (uri && !uri->tls && !tls.empty()) {
    problems.push_back({config, "mqtt_server_uri",
                        "broker TLS files are set, but the URI is not ssl:// or mqtts://, so they are not used", true});
  }
}

void CheckPartner(const ConfigValues& v, const std::string& config, const std::string& partner_ca,
                  std::vector<SettingProblem>& problems) {
  if (v.DataExUrl.empty()) {
    problems.push_back({config, "data_ex_url", "empty: the partner's endpoint is needed"});
  } else {
    CURLU* url = curl_url();
    std::string problem;
    if (CURLUcode rc = curl_url_set(url, CURLUPART_URL, v.DataExUrl.c_str(), 0); rc != CURLUE_OK) {
      problem = StrCat("not a URL: ", curl_url_strerror(rc));
    } else {
      char* scheme = nullptr;
      char* host = nullptr;
      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
      if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
        problem = "the URL names no host";
      } else if (scheme == nullptr || (std::strcmp(scheme, "https") != 0 && std::strcmp(scheme, "http") != 0)) {
        problem = StrCat("the scheme must be https:// (or http://), not ", scheme ? scheme : "none");
      } else if (v.DataExUrl.find_first_of("?#") != std::string::npos) {
        problem = "a query or fragment can't take the \"/\" and the partner id that uploads append";
      }
      curl_free(scheme);
      curl_free(host);
    }
    curl_url_cleanup(url);
    if (!problem.empty()) problems.push_back({config, "data_ex_url", problem});
  }
  if (!partner_ca.empty()) {
    if (std::string problem = CheckPemFile(partner_ca, Pem::kCertificates); !problem.empty()) {
      problems.push_back({partner_ca, "LUMETRA_PARTNER_CA_FILE", problem});
    }
  }
}

}  // namespace

std::vector<SettingProblem> CheckSettings(const std::string& work_dir, const BrokerTlsFiles& broker_tls,
                                          const std::string& partner_ca_file) {
  std::vector<SettingProblem> problems;
  auto values = LoadSettings(work_dir, problems);
  if (!values) return problems;
  const std::string config = vesk::JoinPath({work_dir, kConfigFile});
  CheckBroker(*values, config, broker_tls, problems);
  CheckPartner(*values, config, partner_ca_file, problems);
  return problems;
}

int RunSettingsCheck(const std::string& work_dir, const BrokerTlsFiles& broker_tls,
                     const std::string& partner_ca_file) {
  int count = 0;
  for (const SettingProblem& p : CheckSettings(work_dir, broker_tls, partner_ca_file)) {
    if (p.note) {
      if (p.key.empty()) {
        std::printf("note: %s: %s\n", p.file.c_str(), p.problem.c_str());
      } else {
        std::printf("note: %s: %s: %s\n", p.file.c_str(), p.key.c_str(), p.problem.c_str());
      }
      continue;
    }
    ++count;
    if (p.key.empty()) {
      std::printf("problem: %s: %s\n", p.file.c_str(), p.problem.c_str());
    } else {
      std::printf("problem: %s: %s: %s\n", p.file.c_str(), p.key.c_str(), p.problem.c_str());
    }
  }
  if (count > 0) {
    std::printf("lumetra: the settings in %s are not usable (%d problem%s)\n", work_dir.c_str(), count,
                count == 1 ? "" : "s");
    return 1;
  }
  std::printf("lumetra: the settings in %s are usable\n", work_dir.c_str());
  return 0;
}

}  // namespace lumetra
