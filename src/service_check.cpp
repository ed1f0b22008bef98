/*
 * Loads the settings once, runs independent checks over them and prints the findings with a
 * verdict. CheckSettings stops after LoadSettings when nothing could be loaded; otherwise the
 * decoded values and the raw text go on to the checks. The checks share only the problems vector,
 * which they append to in call order. The PEM helpers return their finding as text, and an empty
 * text means nothing to report. A finding that names no severity counts as a problem, and only
 * problems turn the exit status of RunSettingsCheck to 1.
 */
#include "src/service_check.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "src/model/configs.h"
#include "vesklib/json/value.h"
#include "vesklib/log/logger.h"
#include "vesklib/mqtt_broker_uri.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/strcat.h"

namespace lumetra {

namespace {

namespace fs = std::filesystem;
using vesk::StrCat;

// Both paths are relative to the work directory and are joined to it before use.
constexpr const char* kConfigFile = "data/config.json";
constexpr const char* kDefaultsFile = "defaults/config.json";
// The partner address the package's defaults carry until the owner sets the real one.
constexpr const char* kPlaceholderPartnerUrl = "http://127.0.0.1:8085";

using Severity = SettingProblem::Severity;

// What start-up would load, as read for the check: the values, and the file's own text
// (for the keys the service does not know).
struct LoadedSettings {
  ConfigValues values;
  std::string text;
  // CheckKeys names this file in its findings, so an unknown key in the defaults is reported
  // against the defaults.
  std::string source;  // the file read
};

// Whether `path` exists: yes, no, or the reason it can't be told (a folder on the way that
// this user may not enter).
enum class Presence { kFile, kEmptyFile, kMissing, kUnknown };
// `why` is written only for kUnknown, and callers rely on that to tell whether there is a reason
// to print. stat follows symbolic links, so a dangling link counts as missing.
Presence Examine(const std::string& path, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means a part of the path that should be a folder is a file, so nothing can exist
    // beneath it.
    if (errno == ENOENT || errno == ENOTDIR) return Presence::kMissing;
    why = std::strerror(errno);
    return Presence::kUnknown;
  }
  if (S_ISDIR(st.st_mode)) return Presence::kMissing;  // start-up counts a folder as missing, and seeds
  // Only a regular file can count as empty: devices and pipes may report size 0 and still deliver
  // data.
  return st.st_size == 0 && S_ISREG(st.st_mode) ? Presence::kEmptyFile : Presence::kFile;
}

// The whole file, or the reason it can't be read.
std::optional<std::string> ReadWhole(const std::string& path, std::string& why) {
  // The deleter closes the file on every return below, and unique_ptr skips it when fopen gave
  // null.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  // fread returns 0 both at the end and on an error, so the loop alone can't tell them apart;
  // ferror decides below. A 10000-byte file arrives as 8192 bytes, then 1808, then 0.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file.get())) > 0;) text.append(buf, n);
  if (std::ferror(file.get())) {
    why = "read error";
    return std::nullopt;
  }
  return text;
}

// Starts with a space because it is appended directly to the cause.
constexpr const char* kRunAsService =
    " (run the check as the service's user: sudo -u lumetra lumetra --check -c <work dir>)";

// The configuration start-up would load: data/config.json, or the defaults it would be
// seeded from when it is missing or empty. Read from a private copy, so the check writes
// nothing into the work directory. Nothing, and a problem, when there is none to read.
std::optional<LoadedSettings> LoadSettings(const std::string& work_dir, std::vector<SettingProblem>& problems) {
  const std::string config = vesk::JoinPath({work_dir, kConfigFile});
  const std::string defaults = vesk::JoinPath({work_dir, kDefaultsFile});
  std::string source = config;
  std::string why;
  switch (Examine(config, why)) {
    case Presence::kUnknown:
      problems.push_back({config, "", StrCat("can't tell whether it exists: ", why, kRunAsService)});
      return std::nullopt;
    case Presence::kFile:
      break;
    // The defaults are not examined first here: if they can't be opened, ReadWhole below reports
    // that as a problem, in addition to this warning.
    case Presence::kEmptyFile:
      problems.push_back({config, "",
                          StrCat("is empty (left by an interrupted write): start-up seeds it again from ", kDefaultsFile,
                                 ", which was checked instead"),
                          Severity::kWarning});
      source = defaults;
      break;
    case Presence::kMissing:
      if (!fs::is_directory(vesk::JoinPath({work_dir, "data"}))) {
        problems.push_back({config, "", "missing, and the work directory has no data/ folder to seed it in: a hand run "
                                        "needs data/ (and defaults/config.json) in the work directory"});
        return std::nullopt;
      }
      // Empty defaults are refused as well as missing ones. `why` is still empty after the first
      // Examine, so text in it now can only concern the defaults.
      if (Examine(defaults, why) != Presence::kFile) {
        problems.push_back({config, "", StrCat("missing, and there is no ", defaults, " to seed it from",
                                               why.empty() ? std::string() : StrCat(" (", why, ")"))});
        return std::nullopt;
      }
      problems.push_back(
          {config, "", StrCat("missing; start-up copies ", defaults, ", which was checked instead"), Severity::kNote});
      source = defaults;
      break;
  }
  auto text = ReadWhole(source, why);
  if (!text) {
    problems.push_back({source, "", StrCat("can't read: ", why, kRunAsService)});
    return std::nullopt;
  }
  // The loader's own words, the same start-up prints: "<file>:<line>:<column>: <cause>".
  ConfigValues values;
  if (vesk::Status s = DecodeSettingsText(source, *text, values); !s.ok()) {
    problems.push_back({"", "", s.message()});
    return std::nullopt;
  }
  return LoadedSettings{std::move(values), std::move(*text), source};
}

// Letters to change, add or drop to make `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // After i rounds, row[j] is the distance between the first i letters of `a` and the first j of
  // `b`. Round 0 compares with nothing, which costs j additions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, as the next column needs the previous round's value as its
      // diagonal.
      const std::size_t above = row[j];
      // The cheapest of three steps: drop a letter of `a` (the old row[j]), add one of `b` (row[j
      // - 1], already from this round), or keep or change a letter (the diagonal, plus 0 or 1).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which bytes above 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keys of the file the service does not read: a typo leaves its setting empty.
void CheckKeys(const LoadedSettings& loaded, std::vector<SettingProblem>& problems) {
  auto json = vesk::json::Parse(loaded.text);
  if (!json || !json->is_object()) return;  // the loader has said what is wrong
  std::vector<std::string_view> known;
  // Collects the key of each field in the JsonFields description of ConfigValues, so a field added
  // there is known here without another list to update.
  std::apply([&](const auto&... field) { (known.push_back(field.key), ...); },
             JsonFields(std::type_identity<ConfigValues>{}).fields);
  for (const auto& [key, value] : json->as_object()) {
    // The reader takes a key that differs only in letter case.
    if (std::ranges::any_of(known, [&](std::string_view k) { return Lower(k) == Lower(key); })) continue;
    std::string_view nearest;
    std::size_t best = std::string::npos;
    for (std::string_view k : known) {
      // best starts at the largest size_t, so the first known key is taken whatever its distance.
      // The strict comparison leaves a tie with the key listed earlier.
      if (const std::size_t d = EditDistance(Lower(key), k); d < best) {
        best = d;
        nearest = k;
      }
    }
    std::string text = "not a key the service knows; it is ignored";
    // Beyond three edits the nearest key is not suggested. "batchsiz" is two additions away from
    // "batch_size", close enough for a hint; with no known keys best stays at npos and no hint is
    // given.
    if (best <= 3) text += StrCat(" (did you mean \"", nearest, "\"?)");
    problems.push_back({loaded.source, key, text, Severity::kWarning});
  }
}

// The values the service reads without complaint but can't do what they say.
void CheckValues(const ConfigValues& v, const std::string& config, std::vector<SettingProblem>& problems) {
  if (v.PartnerId.empty()) {
    problems.push_back({config, "partner_id", "empty: the service connects and waits; nothing is shared until it is set",
                        Severity::kWarning});
  }
  // An empty level is accepted without a finding; only text that ParseLevel can't read is
  // reported.
  if (!v.LogLevel.empty() && !vesk::log::ParseLevel(v.LogLevel)) {
    problems.push_back({config, "log_level",
                        StrCat("\"", v.LogLevel, "\" is not a level (trace, debug, info, warning, error, fatal, panic): ",
                               "the service would log at debug")});
  }
  if (!v.LogFormat.empty() && v.LogFormat != "text" && v.LogFormat != "json") {
    problems.push_back({config, "log_format",
                        StrCat("\"", v.LogFormat, "\" is not a format (text or json, in lower case): the service would ",
                               "write text")});
  }
  // A negative size is a problem and fails the check, while 0 is a warning that leaves the
  // settings usable: -5 leads to exit status 1, 0 by itself to exit status 0.
  if (v.BatchSize < 0) {
    problems.push_back({config, "batch_size",
                        StrCat(v.BatchSize, " is out of range: at least 1 (each upload carries up to this many events)")});
  } else if (v.BatchSize == 0) {
    problems.push_back({config, "batch_size",
                        "0 (or missing): each upload carries a single event; the package's default is 100",
                        Severity::kWarning});
  }
  if (v.BatchInterval < 0) {
    problems.push_back(
        {config, "batch_interval", StrCat(v.BatchInterval, " is out of range: whole seconds, 0 (no timed upload) or more")});
  }
  if (!v.LogFile.empty()) {
    // The file must be writable, or its folder when the file is not there yet.
    const fs::path file(v.LogFile);
    std::error_code ec;
    // The error_code overload keeps exists from throwing. On an error it returns false, so the
    // folder is tested instead.
    const bool exists = fs::exists(file, ec);
    // An existing file is tested itself. Otherwise "logs/a.log" leads to a test of "logs", and a
    // bare "a.log" to a test of ".", the current directory of the process.
    const std::string target = exists ? file.string() : (file.has_parent_path() ? file.parent_path().string() : ".");
    // access answers for the real user id of the process, so the result depends on who runs the
    // check.
    if (::access(target.c_str(), W_OK) != 0) {
      // Saved at once, since building the message may change errno. The hint to run as the
      // service's user follows only for permission errors; another user would not cure a missing
      // folder, for instance.
      const int error = errno;
      problems.push_back({config, "log_file",
                          StrCat(exists ? "can't write " : "can't create the file in ", target, ": ", std::strerror(error),
                                 error == EACCES || error == EPERM ? kRunAsService : "")});
    }
  }
}

// Takes the earliest entry of the thread's OpenSSL error queue and drops the rest, so a later
// check does not report them as its own.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data found";
  // ERR_error_string_n cuts longer text to this size and still terminates it.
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
  // Errors left by earlier OpenSSL calls would otherwise be reported as the cause for this file.
  ERR_clear_error();
  if (kind == Pem::kPrivateKey) {
    // The parsed key belongs to the caller. It is wanted only as proof that the file parses, so it
    // is freed at once, as is the certificate below.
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
  // An unreadable file gives no finding here, since CheckPemFile reports it. The same holds below
  // for a file that doesn't parse.
  if (!cf || !kf) return {};
  X509* cert = PEM_read_X509(cf.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr);
  std::string problem;
  if (cert && key && X509_check_private_key(cert, key) != 1) problem = "the key does not belong to the certificate";
  // Both free functions accept null, so a failed read needs no branch of its own.
  X509_free(cert);
  EVP_PKEY_free(key);
  // A mismatch or failed read leaves entries in the OpenSSL queue.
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
  // `path` refers to the strings inside `tls`, so the table must not outlive this call.
  struct Named {
    const std::string& path;
    const char* variable;
    Pem kind;
  };
  const Named files[] = {{tls.ca_file, "LUMETRA_MQTT_CA_FILE", Pem::kCertificates},
                         {tls.cert_file, "LUMETRA_MQTT_CERT_FILE", Pem::kCertificate},
                         {tls.key_file, "LUMETRA_MQTT_KEY_FILE", Pem::kPrivateKey}};
  // Stays true only while each file that is set has passed; the comparison of key and certificate
  // below depends on it.
  bool files_ok = true;
  for (const Named& f : files) {
    // An empty path means the variable is not set, which is allowed.
    if (f.path.empty()) continue;
    if (std::string problem = CheckPemFile(f.path, f.kind); !problem.empty()) {
      problems.push_back({f.path, f.variable, problem});
      files_ok = false;
    }
  }
  // True when exactly one of the two is set. The finding gives the path that is present and the
  // variable that is absent: with only a certificate, it names LUMETRA_MQTT_KEY_FILE.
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
  // Needs a parsed URI, so a malformed one gets its own finding and not this note too.
  if (uri && !uri->tls && !tls.empty()) {
    problems.push_back({config, "mqtt_server_uri",
                        "broker TLS files are set, but the URI is not ssl:// or mqtts://, so they are not used",
                        Severity::kNote});
  }
}

void CheckPartner(const ConfigValues& v, const std::string& config, const std::string& partner_ca,
                  std::vector<SettingProblem>& problems) {
  if (v.DataExUrl.empty()) {
    problems.push_back({config, "data_ex_url", "empty: the partner's endpoint is needed"});
  } else {
    CURLU* url = curl_url();
    std::string problem;
    // With flags 0 libcurl assumes no scheme, so a bare host name without one fails here.
    if (CURLUcode rc = curl_url_set(url, CURLUPART_URL, v.DataExUrl.c_str(), 0); rc != CURLUE_OK) {
      problem = StrCat("not a URL: ", curl_url_strerror(rc));
    } else {
      // Null from the start, so both can be passed to curl_free whichever branch is taken.
      // curl_url_get hands out strings that the caller must release.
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
    // Tested apart from the URL's form: the placeholder is well formed, so this warning is its
    // only finding here. The comparison is exact, so a trailing "/" would not match.
    if (v.DataExUrl == kPlaceholderPartnerUrl) {
      problems.push_back({config, "data_ex_url",
                          StrCat(kPlaceholderPartnerUrl, " is the package's placeholder (a demo partner on the hub ",
                                 "itself): set the partner's address"),
                          Severity::kWarning});
    }
  }
  if (!partner_ca.empty()) {
    if (std::string problem = CheckPemFile(partner_ca, Pem::kCertificates); !problem.empty()) {
      problems.push_back({partner_ca, "LUMETRA_PARTNER_CA_FILE", problem});
    }
  }
}

}  // namespace

// Returns the findings in the order they were made, without sorting them. The vector can hold
// notes or warnings from loading even when loading then fails.
std::vector<SettingProblem> CheckSettings(const std::string& work_dir, const BrokerTlsFiles& broker_tls,
                                          const std::string& partner_ca_file) {
  std::vector<SettingProblem> problems;
  auto loaded = LoadSettings(work_dir, problems);
  if (!loaded) return problems;
  // The value checks name this path even when the defaults were the file read.
  const std::string config = vesk::JoinPath({work_dir, kConfigFile});
  CheckKeys(*loaded, problems);
  CheckBroker(loaded->values, config, broker_tls, problems);
  CheckPartner(loaded->values, config, partner_ca_file, problems);
  CheckValues(loaded->values, config, problems);
  return problems;
}

int RunSettingsCheck(const std::string& work_dir, const BrokerTlsFiles& broker_tls,
                     const std::string& partner_ca_file) {
  int count = 0;
  int warnings = 0;
  const std::vector<SettingProblem> found = CheckSettings(work_dir, broker_tls, partner_ca_file);
  // Problems first, then warnings, then notes: what stops the service comes first.
  for (Severity severity : {Severity::kProblem, Severity::kWarning, Severity::kNote}) {
    const char* label = severity == Severity::kProblem ? "problem" : severity == Severity::kWarning ? "warning" : "note";
    for (const SettingProblem& p : found) {
      if (p.severity != severity) continue;
      if (severity == Severity::kProblem) ++count;
      if (severity == Severity::kWarning) ++warnings;
      if (p.key.empty()) {
        // A problem whose text names its file and place itself ("<file>:<line>:<column>: …").
        if (p.file.empty()) {
          std::printf("%s: %s\n", label, p.problem.c_str());
        } else {
          std::printf("%s: %s: %s\n", label, p.file.c_str(), p.problem.c_str());
        }
      } else {
        std::printf("%s: %s: %s: %s\n", label, p.file.c_str(), p.key.c_str(), p.problem.c_str());
      }
    }
  }
  // Only problems decide the status. Three warnings and no problem print "usable (3 warnings)" and
  // return 0; notes are printed but not counted.
  if (count > 0) {
    std::printf("lumetra: the settings in %s are not usable (%d problem%s)\n", work_dir.c_str(), count,
                count == 1 ? "" : "s");
    return 1;
  }
  if (warnings > 0) {
    std::printf("lumetra: the settings in %s are usable (%d warning%s)\n", work_dir.c_str(), warnings,
                warnings == 1 ? "" : "s");
  } else {
    std::printf("lumetra: the settings in %s are usable\n", work_dir.c_str());
  }
  return 0;
}

}  // namespace lumetra
