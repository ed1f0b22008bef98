#include "bench/e2e/service_subject.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "vesklib/utils/strcat.h"

namespace lumetra::bench {

namespace {
constexpr auto kStartWait = std::chrono::seconds(60);
}  // namespace

ServiceSubject::ServiceSubject(std::string name, std::string executable, std::string config, std::string work_dir,
                               partner::PartnerEndpoint& partner)
    : name_(std::move(name)),
      executable_(std::move(executable)),
      config_(std::move(config)),
      work_dir_(std::move(work_dir)),
      partner_(partner) {}

vesk::Status ServiceSubject::Start(const std::map<std::string, std::string>& env) {
  Stop();
  std::map<std::string, std::string> all = env;
  all["LUMETRA_INTERNET_CHECK_HOST"] = "localhost";
  // A new process starts a new count of duplicates: the partner's set of seen uids would
  // otherwise grow by every envelope of every round and subject (millions), and its
  // inserts, on the cores the subject shares, would cost more in each later round.
  partner_.ForgetUids();
  const uint64_t documents = partner_.Stats().site_documents;
  auto service = process::ServiceProcess::Start(executable_, work_dir_, config_,
                                       std::string(LUMETRA_SOURCE_DIR) + "/defaults/app-manifest.json", all);
  if (!service) return service.error();
  process_ = std::move(*service);
  // The export subscribes the device topics before it uploads the site structure, so a
  // new site document says the service is ready for events.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (partner_.Stats().site_documents == documents) {
    if (!process_->Running()) return vesk::Error(vesk::StrCat(name_, " exited during start-up"));
    if (std::chrono::steady_clock::now() > deadline) {
      return vesk::Error(vesk::StrCat(name_, " did not upload the site structure within 60 s"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

Delivery ServiceSubject::Delivered() {
  const partner::PartnerStats s = partner_.Stats();
  return Delivery{s.unique_uids, s.duplicate_uids, s.rejected};
}

std::string ServiceSubject::Output() const {
  std::ifstream out(work_dir_ + "/service.out");
  return std::string(std::istreambuf_iterator<char>(out), {});
}

}  // namespace lumetra::bench
