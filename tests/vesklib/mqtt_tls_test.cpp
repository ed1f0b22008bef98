// TLS set-up with certificates made by openssl for the test: root pools from the three
// root files, the errors of ConfigureTls, a mosquitto TLS listener that requires a
// client certificate, and the ALPN name as a TLS server sees it.
#include "vesklib/mqtt_tls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/wait.h"
#include "tests/support/log_capture.h"
#include "vesklib/mqtt_transport.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using lumetra::testsupport::FreeLoopbackPort;
using lumetra::testsupport::MosquittoBroker;
using lumetra::testsupport::MosquittoOptions;
using lumetra::testsupport::WaitUntil;
namespace fs = std::filesystem;

// Yields an empty string when the file is missing, since a stream that failed to open hands over
// no characters. Polling callers such as TlsServer::Ready() depend on that: they may ask before
// the server has created its output file.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns. An existing file of that name is replaced.
void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A CA, an unrelated CA, a server certificate for 127.0.0.1 and a client certificate
// (both from the CA), and a key that belongs to neither; made once per test program.
class Certs {
 public:
  // Built by the first test that asks and destroyed at normal program exit, which removes the
  // directory. The openssl runs are thus paid for once, and the tests must treat the files as
  // read-only; a test that changes files does so in a CertDir of its own.
  static const Certs& Get() {
    static Certs certs;
    return certs;
  }
  const fs::path& dir() const { return dir_; }
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  bool ok() const { return ok_; }

 private:
  // mkdtemp overwrites the X's in place, hence the writable buffer. If it fails, dir_ stays empty
  // and ok_ stays false, so TlsTest::SetUp fails the test and the destructor has nothing to
  // remove.
  Certs() {
    std::string pattern = (fs::temp_directory_path() / "lumetra-certs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    WriteText(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The chain stops at the first command that fails, and its order matters: Sign needs the key
    // and certificate of its CA to exist already. "client" and "other-client" share one subject
    // name, so what sets them apart for the broker is who signed them.
    ok_ = Run("req -x509 " + key + "-keyout ca.key -out ca.pem -days 2 -subj /CN=lumetra-test-ca") &&
          Run("req -x509 " + key + "-keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=unrelated-ca") &&
          Sign("server", "127.0.0.1", true) && Sign("client", "lumetra-client", false) &&
          Sign("other-client", "lumetra-client", false, "other-ca") &&
          Run("req -x509 " + key + "-keyout stray.key -out stray.pem -days 2 -subj /CN=stray");
  }
  ~Certs() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs openssl inside dir_, so the arguments can use bare file names. openssl is not started if
  // the cd fails, and its output is discarded; the result is true just when the shell reports exit
  // status 0.
  bool Run(const std::string& args) const {
    std::string cmd = "cd '" + dir_.string() + "' && openssl " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // Two steps: a new key with a signing request, then the CA's signature over that request. The
  // subjectAltName is supplied at the signing step through -extfile. For "client" this leaves
  // client.key, client.csr and client.pem in dir_.
  bool Sign(const std::string& name, const std::string& cn, bool san, const std::string& ca = "ca") const {
    return Run("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
               ".csr -subj /CN=" + cn) &&
           Run("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -out " +
               name + ".pem" + (san ? " -extfile ext.cnf" : ""));
  }

  fs::path dir_;
  bool ok_ = false;
};

// A directory of certificate files for one transport.
class CertDir {
 public:
  CertDir() {
    std::string pattern = (fs::temp_directory_path() / "lumetra-certdir-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  // Tests that let a transport read these files at each attempt declare the CertDir before the
  // transport, so that the transport is destroyed first and the files outlast it.
  ~CertDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Returns the object itself so that several files can be placed in one chained statement; a
  // second Put under the same name replaces the first.
  CertDir& Put(const std::string& name, const std::string& text) {
    WriteText(dir_ / name, text);
    return *this;
  }
  // `name` is what the transport will look for, `from` is the file in Certs. Giving them different
  // names is how a test places the wrong CA or the wrong client certificate under an expected
  // name.
  CertDir& Copy(const std::string& name, const std::string& from) { return Put(name, ReadText(Certs::Get() / from)); }
  std::string path() const { return dir_.string(); }

 private:
  fs::path dir_;
};

class TlsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so a machine without a working openssl
  // gets this one message instead of a series of puzzling TLS errors.
  void SetUp() override { ASSERT_TRUE(Certs::Get().ok()) << "openssl could not make the test certificates"; }
};

TEST_F(TlsTest, RootPoolGathersTheThreeRootFiles) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name in dir, source file (or "=text")
    std::size_t certs;
    bool ok;
  } cases[] = {
      {"only the first", {{"root-ca-1.pem", "ca.pem"}}, 1, true},
      {"all three", {{"root-ca-1.pem", "ca.pem"}, {"root-ca-2.pem", "other-ca.pem"}, {"root-ca-3.pem", "stray.pem"}}, 3,
       true},
      {"second without certificates", {{"root-ca-1.pem", "ca.pem"}, {"root-ca-2.pem", "stray.key"}}, 1, true},
      {"text around and between", {{"root-ca-1.pem", "=junk\n"}, {"root-ca-3.pem", "other-ca.pem"}}, 1, true},
      {"first missing", {{"root-ca-2.pem", "ca.pem"}}, 0, false},
  };
  // The cases fix what makes a pool fail: root-ca-1.pem has to be readable, but it need not hold a
  // certificate. "=junk\n" as the first file still gives a pool of 1 from the third, while a good
  // second file does not make up for a missing first.
  for (const auto& c : cases) {
    CertDir dir;
    for (const auto& [name, source] : c.files) {
      // A leading "=" marks literal content: "=junk\n" writes "junk\n" to the file. Other sources
      // are names of files in Certs.
      if (source.starts_with("=")) {
        dir.Put(name, source.substr(1));
      } else {
        dir.Copy(name, source);
      }
    }
    Result<CertPool> pool = getCACertPool(dir.path());
    // Fatal on a mismatch, so the branches below can use the value or the error according to
    // `pool` alone.
    ASSERT_EQ(pool.has_value(), c.ok) << c.name;
    if (pool) {
      EXPECT_EQ(pool->size(), c.certs) << c.name;
    } else {
      EXPECT_NE(pool.error().message().find("root-ca-1.pem"), std::string::npos) << pool.error().message();
    }
  }
  EXPECT_FALSE(getCertPool((Certs::Get() / "missing.pem").string()));
  CertPool bundle;
  // Text between two PEM blocks is skipped and both blocks count, which gives 2. The client
  // certificate is counted as well, although it is not a CA.
  EXPECT_EQ(bundle.AppendCertsFromPEM(ReadText(Certs::Get() / "ca.pem") + "between\n" +
                                      ReadText(Certs::Get() / "client.pem")),
            2u);
}

TEST_F(TlsTest, ConfigureTlsReportsEachBadSetting) {
  CertDir dir;
  dir.Copy("root-ca-1.pem", "ca.pem").Copy("client.pem", "client.pem").Copy("client.key", "client.key");
  dir.Copy("stray.key", "stray.key");
  struct Case {
    std::string name, key, cert, cert_dir, want;
  } cases[] = {
      {"no root file", "client.key", "client.pem", (Certs::Get() / "nowhere").string(), "root-ca-1.pem"},
      {"unreadable certificate", "client.key", "absent.pem", dir.path(), "absent.pem"},
      {"key of another certificate", "stray.key", "client.pem", dir.path(), "private key does not match"},
      {"missing key", "absent.key", "client.pem", dir.path(), "absent.key"},
  };
  // Each case breaks one setting and looks for the text that identifies it. In the first case the
  // directory does not exist, so the client files are absent too; expecting "root-ca-1.pem" fixes
  // that the root file is reported ahead of them.
  for (const auto& c : cases) {
    // The transport is never started in this test, so the address is not contacted; configuring
    // alone must find the errors.
    auto t = NewMqttTransport("ssl://127.0.0.1:1", "tls", "", "", true, 1, 1);
    ASSERT_TRUE(t);
    Status st = (*t)->ConfigureTls(c.key, c.cert, c.cert_dir, false);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.message().find(c.want), std::string::npos) << c.name << ": " << st.message();
  }
  auto t = NewMqttTransport("ssl://127.0.0.1:1", "tls", "", "", true, 1, 1);
  // No key and no certificate is a valid setting: the broker is checked against the roots and the
  // client presents nothing. The line after it adds the client pair and the AWS flag.
  EXPECT_TRUE((*t)->ConfigureTls("", "", dir.path(), false).ok());
  EXPECT_TRUE((*t)->ConfigureTls("client.key", "client.pem", dir.path(), true).ok());
}

TEST_F(TlsTest, KeyWithoutCertificateIsRefused) {
  // An empty directory resolves every name against the working directory.
  CertDir dir;
  // The root file has to be in place, or the missing root would be the error reported instead of
  // the missing certificate name.
  dir.Copy("root-ca-1.pem", "ca.pem");
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call
  // under test, before the expectation and before CertDir removes the directory.
  fs::current_path(dir.path());
  auto t = NewMqttTransport("ssl://127.0.0.1:1", "tls", "", "", true, 1, 1);
  Status st = (*t)->ConfigureTls("client.key", "", "", false);
  fs::current_path(previous);
  EXPECT_EQ(st.message(), "key specified but cert is not specified");
}

class TlsBrokerTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    MosquittoOptions o;
    o.scheme = "ssl";
    // With require_certificate the broker refuses a client whose certificate does not chain to
    // `cafile`, or that shows none. The server certificate comes from the same CA, so ca.pem is
    // also what a client needs in order to trust this broker.
    o.config_lines = {"cafile " + (Certs::Get() / "ca.pem").string(),
                      "certfile " + (Certs::Get() / "server.pem").string(),
                      "keyfile " + (Certs::Get() / "server.key").string(), "require_certificate true"};
    auto b = MosquittoBroker::Start(o);
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
  }

  // The settings for a transport that reads everything from `dir`. The client file names are
  // fixed, so a test chooses a good or a bad identity by what it copies there under those names.
  MqttConnectionConfigs Configs(const std::string& dir) {
    MqttConnectionConfigs c;
    c.ServerURI = broker_->Uri();
    c.ClientID = "tls-client";
    c.CleanSession = true;
    c.SubQos = c.PubQos = 1;
    // A count of 2 means one attempt, as the start-up schedule makes one less than the count.
    // Tests that expect a refusal therefore end after a single try.
    c.StartFailRetryCount = 2;
    c.CertDir = dir;
    c.CertFileName = "client.pem";
    c.PrivateKeyFileName = "client.key";
    return c;
  }

  // The pause after attempt n is n squared times the unit, so 1 ms gives 1, 4, 9 ms and so on, and
  // start-ups with several attempts stay short.
  static Status Start(MqttTransport& t) {
    t.SetStartRetryPauseUnit(1ms);
    return t.Start();
  }

  std::unique_ptr<MosquittoBroker> broker_;
};

TEST_F(TlsBrokerTest, ClientCertificateAndAnyOfTheRootFilesReachTheBroker) {
  // The broker's CA is only in the third root file.
  CertDir dir;
  dir.Copy("root-ca-1.pem", "other-ca.pem").Copy("root-ca-3.pem", "ca.pem");
  dir.Copy("client.pem", "client.pem").Copy("client.key", "client.key");
  auto t = NewMqttTransportFromConfigs(Configs(dir.path()), {});
  ASSERT_TRUE(t);
  Status st = Start(**t);
  ASSERT_TRUE(st.ok()) << st.message();

  // The channel is registered before the subscription is made, so a consumer is already there when
  // the first message arrives.
  auto ch = NewMessageCh(5);
  (*t)->RegisterChannel("all", ch);
  ASSERT_TRUE((*t)->Subscribe("pt:j1/mt:evt/rt:discovery").ok());
  // These two fields have to produce the topic subscribed above. The transport receives its own
  // publication back through the broker, so one client exercises both directions of the TLS link.
  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "discovery";
  ASSERT_TRUE((*t)->Publish(addr, NewMessage("evt.discovery.report", "system", "string", std::string("over tls"),
                                             std::nullopt, std::nullopt, nullptr))
                  .ok());
  auto m = ch->ReceiveFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<std::string>(m->Payload->Value), "over tls");
}

TEST_F(TlsBrokerTest, WithoutTheBrokersRootOrWithoutAClientCertificateNoConnection) {
  // The client pair is good here. What fails is the client's check of the broker, whose CA is in
  // none of the root files.
  CertDir untrusted;
  untrusted.Copy("root-ca-1.pem", "other-ca.pem").Copy("client.pem", "client.pem").Copy("client.key", "client.key");
  auto t = NewMqttTransportFromConfigs(Configs(untrusted.path()), {});
  ASSERT_TRUE(t);
  EXPECT_FALSE(Start(**t).ok());

  // The reverse of the case above: the client trusts the broker but shows no certificate, which
  // the listener requires.
  CertDir trusted;
  trusted.Copy("root-ca-1.pem", "ca.pem");
  auto anonymous = NewMqttTransport(broker_->Uri(), "no-cert", "", "", true, 1, 1);
  ASSERT_TRUE(anonymous);
  ASSERT_TRUE((*anonymous)->ConfigureTls("", "", trusted.path(), false).ok());
  (*anonymous)->SetStartFailRetryCount(2);
  EXPECT_FALSE(Start(**anonymous).ok());
}

TEST_F(TlsBrokerTest, BrokerFilesNamedDirectlyConnectAndARefusedHandshakeLogsItsCause) {
  struct Case {
    const char* name;
    std::string ca, cert, key;
    bool connects;
    const char* cause;  // in the attempt's error line when refused; alternatives split by '|'
  } cases[] = {
      {"right CA and client certificate", "ca.pem", "client.pem", "client.key", true, ""},
      // The broker's alert ("unknown ca") or, when the reset overtakes it, what it means.
      {"client certificate of another CA", "ca.pem", "other-client.pem", "other-client.key", false,
       "unknown ca|it may not trust the client certificate"},
      {"broker certificate from an unknown CA", "other-ca.pem", "client.pem", "client.key", false,
       "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the cause found below cannot come from an earlier
    // case's lines.
    log::ScopedCapture capture(log::Level::kInfo);
    auto t = NewMqttTransport(broker_->Uri(), "direct-files", "", "", true, 1, 1);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->ConfigureBrokerTls((Certs::Get() / c.ca).string(), (Certs::Get() / c.cert).string(),
                                         (Certs::Get() / c.key).string())
                    .ok());
    (*t)->SetStartFailRetryCount(2);
    Status st = Start(**t);
    EXPECT_EQ(st.ok(), c.connects) << st.message();
    if (c.connects) continue;
    // The TLS library's cause is in the attempt's error line, and the broker never saw
    // the client connected.
    EXPECT_TRUE(capture.sink().Contains(std::string("<MqttAd> Connection attempt 1 failed: ")));
    bool explained = false;
    std::string_view causes = c.cause;
    // Tries each alternative between bars. For "unknown ca|it may ..." the first bar is at 10, so
    // the first text is characters 0 to 9 and `from` becomes 11. When no bar is left, `bar` is
    // clamped to the size, the rest is tried, and `from` passes the size and ends the loop. A
    // cause without a bar takes one pass.
    for (std::size_t from = 0; from <= causes.size();) {
      const std::size_t bar = std::min(causes.find('|', from), causes.size());
      explained = explained || capture.sink().Contains(causes.substr(from, bar - from));
      from = bar + 1;
    }
    EXPECT_TRUE(explained) << capture.sink().All();
  }
}

// The error lines of failed connection attempts, the start-up's and the background's.
std::vector<std::string> AttemptLines(const log::CaptureSink& sink) {
  std::vector<std::string> lines;
  for (const std::string& line : sink.Lines()) {
    // The start-up also logs "Connection failed , retrying after ..." lines. They match neither
    // prefix, so they don't count as attempts, and a test can compare the number of lines with the
    // number of tries.
    if (line.find("<MqttAd> Connection attempt ") != std::string::npos ||
        line.find("<MqttAd> Reconnection failed: ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST_F(TlsTest, BrokerFilesThatDoNotLoadAreReportedWithTheirSettingAtEveryAttempt) {
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string setting;  // named in every attempt's error, with the file's path
    const char* file;     // that path's file
    const char* reason;
  } cases[] = {
      {"missing CA file", "absent.pem", "client.pem", "client.key", kBrokerCaFileSetting, "absent.pem",
       "No such file or directory"},
      {"CA file without certificates", "stray.key", "", "", kBrokerCaFileSetting, "stray.key", "no certificate in"},
      {"missing certificate", "ca.pem", "absent.pem", "client.key", kBrokerCertFileSetting, "absent.pem",
       "No such file or directory"},
      {"missing key", "ca.pem", "client.pem", "absent.key", kBrokerKeyFileSetting, "absent.key",
       "No such file or directory"},
      {"key that is no key", "ca.pem", "client.pem", "ca.pem", kBrokerKeyFileSetting, "ca.pem",
       "failed to read the private key"},
      {"key of another certificate", "ca.pem", "client.pem", "stray.key", kBrokerKeyFileSetting, "stray.key",
       "does not match the certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::Level::kInfo);
    // Nothing listens there: a file that fails ends the attempt before any connection.
    auto t = NewMqttTransport("ssl://127.0.0.1:1", "bad-files", "", "", true, 1, 1);
    ASSERT_TRUE(t);
    // An empty name must stay empty, meaning "not set". Joined to the directory it would become
    // the directory's own path, and the case with only a CA file would then pass a certificate and
    // a key as well.
    auto path = [](const std::string& name) { return name.empty() ? name : (Certs::Get() / name).string(); };
    // Only recorded: the files are read at every attempt.
    ASSERT_TRUE((*t)->ConfigureBrokerTls(path(c.ca), path(c.cert), path(c.key)).ok());
    (*t)->SetStartFailRetryCount(4);
    (*t)->SetStartRetryPauseUnit(1ms);
    Status st = (*t)->Start();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.setting + ": "), std::string::npos) << st.message();
    const std::vector<std::string> lines = AttemptLines(capture.sink());
    // A count of 4 gives three attempts with one line each. The lines are collected right after
    // Start returns, because the background attempts that follow the first reconnection pause
    // would add more.
    ASSERT_EQ(lines.size(), 3u) << capture.sink().All();
    for (const std::string& line : lines) {
      EXPECT_NE(line.find(c.setting + ": "), std::string::npos) << line;
      // The path is checked as well as the setting's name, so the owner can tell which file to
      // mend. For a key that does not match its certificate, the file named is the key.
      EXPECT_NE(line.find(path(c.file)), std::string::npos) << line;
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    }
  }
}

TEST_F(TlsTest, CertificateWithoutItsKeyIsRefusedAtOnceAndTheCaStillHolds) {
  for (bool cert_only : {true, false}) {
    SCOPED_TRACE(cert_only ? "certificate without key" : "key without certificate");
    log::ScopedCapture capture(log::Level::kInfo);
    auto t = NewMqttTransport("ssl://127.0.0.1:1", "half-pair", "", "", true, 1, 1);
    ASSERT_TRUE(t);
    const std::string cert = cert_only ? (Certs::Get() / "client.pem").string() : "";
    const std::string key = cert_only ? "" : (Certs::Get() / "client.key").string();
    // The CA path is deliberately one that does not exist. The call must refuse the half pair and
    // still record the CA; the failed start then proves it, because its error names the CA
    // setting, which it could not do had the path been dropped.
    Status st = (*t)->ConfigureBrokerTls((Certs::Get() / "absent-ca.pem").string(), cert, key);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("must be given together"), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(cert_only ? kBrokerCertFileSetting : kBrokerKeyFileSetting), std::string::npos);
    // The CA file is kept and read at the attempt (here it is missing, so it is named).
    (*t)->SetStartFailRetryCount(2);
    ASSERT_FALSE((*t)->Start().ok());
    EXPECT_TRUE(capture.sink().Contains(std::string(kBrokerCaFileSetting) + ": ")) << capture.sink().All();
  }
}

TEST_F(TlsBrokerTest, CertificateErrorIsLoggedAndTheTransportComesWithoutTls) {
  // The capture has to exist before the transport is made, since the certificate error is logged
  // while the configuration is applied and not at Start.
  log::ScopedCapture capture(log::Level::kError);
  // Without root-ca-1.pem the certificates cannot be loaded, yet the call still returns a
  // transport, and the log line is what tells of the failure.
  CertDir empty;
  auto t = NewMqttTransportFromConfigs(Configs(empty.path()), {});
  ASSERT_TRUE(t);
  EXPECT_TRUE(capture.sink().Contains("Certificate loading error :"));
  // Still the plain client: the TLS listener does not talk to it.
  EXPECT_FALSE(Start(**t).ok());
}

// Writes a file as an owner's copy would appear: whole, at once.
void PutInPlace(const fs::path& to, const fs::path& from) {
  // The temporary file lies beside its target, so the rename stays within one file system and
  // replaces the name in one step. A transport that reads at that moment finds the earlier state
  // or the whole new file, not a half-written one.
  const fs::path tmp = to.string() + ".tmp";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  fs::rename(tmp, to);
}

TEST_F(TlsBrokerTest, BrokerFileMissingAtStartIsNamedAtEveryAttemptAndUsedOnceInPlace) {
  struct Case {
    const char* name;
    const char* missing;  // of ca.pem, client.pem, client.key
    const char* setting;
  } cases[] = {
      {"key", "client.key", kBrokerKeyFileSetting},
      {"certificate", "client.pem", kBrokerCertFileSetting},
      {"CA", "ca.pem", kBrokerCaFileSetting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::Level::kInfo);
    CertDir dir;
    for (const char* name : {"ca.pem", "client.pem", "client.key"}) {
      if (std::string(name) != c.missing) dir.Copy(name, name);
    }
    const fs::path missing = fs::path(dir.path()) / c.missing;
    // Each case has its own client id, so the broker does not take one case's client for
    // another's.
    auto t = NewMqttTransport(broker_->Uri(), std::string("late-file-") + c.missing, "", "", true, 1, 1);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->ConfigureBrokerTls(dir.path() + "/ca.pem", dir.path() + "/client.pem",
                                         dir.path() + "/client.key")
                    .ok());
    std::atomic<int> connected_calls{0};
    (*t)->SetConnectionStateHandler([&](bool up) { connected_calls += up ? 1 : 0; });
    (*t)->SetStartFailRetryCount(2);
    (*t)->SetReconnectPauses(50ms, 200ms);
    // One start-up attempt fails here and gives the first line. The wait below for three lines
    // therefore needs at least two background attempts, which start 50 ms apart and slow down to
    // 200 ms.
    EXPECT_FALSE(Start(**t).ok());
    // The background attempts go on naming the file.
    ASSERT_TRUE(WaitUntil([&] { return AttemptLines(capture.sink()).size() >= 3; })) << capture.sink().All();
    EXPECT_FALSE((*t)->IsConnected());

    // Neither ConfigureBrokerTls nor Start is called again: the connection that follows shows that
    // the running transport reads the files anew at each attempt.
    PutInPlace(missing, Certs::Get() / c.missing);
    ASSERT_TRUE(WaitUntil([&] { return (*t)->IsConnected(); })) << capture.sink().All();
    // Every failed attempt named the file with its setting; the CA was never dropped
    // for want of another file (the broker's certificate is only trusted through it).
    for (const std::string& line : AttemptLines(capture.sink())) {
      EXPECT_NE(line.find(std::string(c.setting) + ": "), std::string::npos) << line;
      EXPECT_NE(line.find(missing.string()), std::string::npos) << line;
    }
    // Waited for rather than read at once, because the handler may run slightly after
    // IsConnected() turns true.
    EXPECT_TRUE(WaitUntil([&] { return connected_calls.load() == 1; }));
    // Failed attempts are not counted as connections, so the total is 1 however many tries came
    // before.
    EXPECT_EQ((*t)->Connections(), 1u);
  }
}

TEST_F(TlsBrokerTest, ClientCertificateTheBrokerDoesNotTrustIsSaidAtEveryAttemptAndAMendedOneConnects) {
  log::ScopedCapture capture(log::Level::kInfo);
  CertDir dir;
  // A pair that matches but comes from the unrelated CA, stored under the usual names. The files
  // load and agree with each other, so the refusal has to come from the broker, and they can later
  // be replaced without changing the settings.
  dir.Copy("ca.pem", "ca.pem").Copy("client.pem", "other-client.pem").Copy("client.key", "other-client.key");
  auto t = NewMqttTransport(broker_->Uri(), "untrusted-client", "", "", true, 1, 1);
  ASSERT_TRUE(t);
  ASSERT_TRUE(
      (*t)->ConfigureBrokerTls(dir.path() + "/ca.pem", dir.path() + "/client.pem", dir.path() + "/client.key").ok());
  (*t)->SetStartFailRetryCount(6);
  (*t)->SetReconnectPauses(50ms, 200ms);
  EXPECT_FALSE(Start(**t).ok());
  // Five attempts, each refused by the broker for the client certificate and saying so,
  // whether the broker's alert ("unknown ca") or its closing the session came first.
  const std::vector<std::string> refused = AttemptLines(capture.sink());
  // A count of 6 gives five start-up attempts. More lines are allowed because a background attempt
  // may already have run by the time they are collected.
  ASSERT_GE(refused.size(), 5u) << capture.sink().All();
  for (const std::string& line : refused) {
    EXPECT_NE(line.find("trust the client certificate"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(kBrokerCertFileSetting) + " " + dir.path() + "/client.pem"), std::string::npos)
        << line;
  }
  // The owner puts the right certificate and key in place: read at the next attempt.
  PutInPlace(fs::path(dir.path()) / "client.key", Certs::Get() / "client.key");
  // The pair is replaced in two steps, so an attempt between them can find the new key beside the
  // old certificate and fail. That does no harm: a later attempt reads both new files, and the
  // lines checked above were collected before the change.
  PutInPlace(fs::path(dir.path()) / "client.pem", Certs::Get() / "client.pem");
  EXPECT_TRUE(WaitUntil([&] { return (*t)->IsConnected(); })) << capture.sink().All();
}

// openssl s_server on a loopback port, printing what the client offered.
class TlsServer {
 public:
  // Forks and lets the child become openssl. The constructor does not wait for the server to
  // listen, so a test must call Ready() before it connects. If the pipe cannot be made, pid_ stays
  // -1 and Stop() has no process to end.
  explicit TlsServer(const fs::path& out) : out_(out) {
    // A previous server's output would make Ready() true before this one listens.
    std::error_code ec;
    fs::remove(out, ec);
    port_ = FreeLoopbackPort();
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);  // kept open by the parent, so the server does not quit
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      std::string accept = "127.0.0.1:" + std::to_string(port_);
      std::string cert = (Certs::Get() / "server.pem").string(), key = (Certs::Get() / "server.key").string();
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key", key.c_str(),
             "-alpn", "x-amzn-mqtt-ca", static_cast<char*>(nullptr));
      // Reached only when openssl could not be started. _exit skips the destructors of static
      // objects; a plain exit in this forked copy would run the one of Certs and delete the
      // certificates the parent is still using.
      _exit(127);
    }
    // The parent keeps the write end and writes nothing to it, so the server's input stays open
    // but silent until Stop() closes it.
    close(in[0]);
    stdin_ = in[1];
  }
  ~TlsServer() { Stop(); }
  // Can be called twice, as when the test stops the server and the destructor follows: the fields
  // go back to -1 after use. The check of pid_ matters, since kill with -1 would signal every
  // process the user may signal. waitpid collects the child, so it is gone on return.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // s_server prints ACCEPT once it listens. If openssl never gets that far, the wait runs out and
  // the result is false; the caller then shows Output(), which also holds the server's error text.
  bool Ready() const {
    return WaitUntil([&] { return ReadText(out_).find("ACCEPT") != std::string::npos; });
  }
  std::string Output() const { return ReadText(out_); }
  int port() const { return port_; }

 private:
  fs::path out_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST_F(TlsTest, AwsFlagOffersExactlyTheOneAlpnName) {
  CertDir dir;
  dir.Copy("root-ca-1.pem", "ca.pem").Copy("client.pem", "client.pem").Copy("client.key", "client.key");
  for (bool aws : {true, false}) {
    TlsServer server(fs::path(dir.path()) / "s_server.out");
    ASSERT_TRUE(server.Ready()) << server.Output();
    MqttConnectionConfigs c;
    c.ServerURI = "ssl://127.0.0.1:" + std::to_string(server.port());
    c.ClientID = "aws";
    c.CleanSession = true;
    c.CertDir = dir.path();
    c.CertFileName = "client.pem";
    c.PrivateKeyFileName = "client.key";
    c.IsAws = aws;
    c.StartFailRetryCount = 2;
    auto t = NewMqttTransportFromConfigs(c, {});
    ASSERT_TRUE(t);
    (*t)->SetStartRetryPauseUnit(1ms);
    // Start blocks while it waits for an MQTT answer, so it runs on another thread and leaves this
    // one free to watch the server's output and end the attempt.
    auto started = std::async(std::launch::async, [&] { return (*t)->Start(); });
    // The handshake completes; the server never speaks MQTT, so once it has printed
    // the client's offer it is stopped and the connection attempt fails.
    ASSERT_TRUE(WaitUntil([&] { return server.Output().find("CIPHER is") != std::string::npos; }))
        << server.Output();
    // Copied while the server is known to have printed the offer, before it is killed.
    const std::string seen = server.Output();
    server.Stop();
    EXPECT_FALSE(started.get().ok());
    if (aws) {
      // The text runs from the colon to the line's end, so another name before or after this one
      // would break the match; that is what makes the check exact.
      EXPECT_NE(seen.find("ALPN protocols advertised by the client: x-amzn-mqtt-ca\n"), std::string::npos) << seen;
    } else {
      // A client that sends no ALPN extension makes s_server print no such line at all, so its
      // absence shows that nothing was offered.
      EXPECT_EQ(seen.find("ALPN protocols advertised"), std::string::npos) << seen;
    }
  }
}

}  // namespace
}  // namespace vesk
