/*
 * Starts a counting subscriber as a child process and follows it through a shared memory page: the
 * child adds to slots, this side polls them. Start returns once the broker has acknowledged the
 * child's subscription, so load published afterwards reaches it. The page outlives each child, so
 * callers compare two readings of the message count instead of taking one as a total.
 */
#include "bench/e2e/bare_subject.h"

#include <chrono>
#include <thread>

#include "vesklib/utils/strcat.h"

namespace lumetra::bench {

namespace {
constexpr auto kSubscribeWait = std::chrono::seconds(20);
}  // namespace

BareSubject::BareSubject(std::string name, std::string executable, std::string broker_uri,
                         std::vector<std::string> filters, std::string work_dir,
                         std::map<std::string, std::string> env)
    : name_(std::move(name)),
      executable_(std::move(executable)),
      broker_uri_(std::move(broker_uri)),
      filters_(std::move(filters)),
      work_dir_(std::move(work_dir)),
      env_(std::move(env)) {}

vesk::Status BareSubject::Start(const std::map<std::string, std::string>& env) {
  Stop();
  const std::string page_path = work_dir_ + "/counters";
  // One page for every run: the counts only grow, and the benchmark works with differences.
  if (page_ == nullptr) page_ = MapCounterPage(page_path.c_str(), true);
  if (page_ == nullptr) return vesk::Error(vesk::StrCat("can't create the counter page ", page_path));
  // Taken before the child exists, since earlier runs have already raised this slot: after two
  // runs it may hold 2, and the new child is ready at 3.
  const uint64_t subscribed = page_->slot[kSlotSubscribed].load();
  std::vector<std::string> argv = {executable_, broker_uri_, vesk::StrCat("bench-", name_, "-", ++starts_), page_path};
  argv.insert(argv.end(), filters_.begin(), filters_.end());
  std::map<std::string, std::string> all = env_;
  for (const auto& [k, v] : env) all[k] = v;
  auto child = process::ChildProcess::Start(argv, all, work_dir_ + "/output");
  if (!child) return child.error();
  process_ = std::move(*child);
  const auto deadline = std::chrono::steady_clock::now() + kSubscribeWait;
  while (page_->slot[kSlotSubscribed].load() == subscribed) {
    // Checked on each pass, so a child that dies at once is reported without waiting out the 20 s.
    if (!process_->Running()) return vesk::Error(vesk::StrCat(name_, " exited during start-up (see ", work_dir_, "/output)"));
    if (std::chrono::steady_clock::now() > deadline) return vesk::Error(vesk::StrCat(name_, " did not subscribe in time"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

Delivery BareSubject::Delivered() {
  Delivery d;
  if (page_ != nullptr) d.delivered = page_->slot[kSlotMessages].load(std::memory_order_relaxed);
  return d;
}

}  // namespace lumetra::bench
