#include "tools/soak/proc_watch.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace lumetra::soak {

namespace {

std::optional<int64_t> Field(std::string_view status, std::string_view name) {
  size_t at = 0;
  while ((at = status.find(name, at)) != std::string_view::npos) {
    if (at == 0 || status[at - 1] == '\n') break;
    at += name.size();
  }
  if (at == std::string_view::npos) return std::nullopt;
  size_t p = at + name.size();
  while (p < status.size() && (status[p] == ' ' || status[p] == '\t')) ++p;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(status.data() + p, status.data() + status.size(), v);
  if (ec != std::errc() || end == status.data() + p) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ProcSample> ParseProcStatus(std::string_view status) {
  auto rss = Field(status, "VmRSS:");
  auto hwm = Field(status, "VmHWM:");
  auto threads = Field(status, "Threads:");
  if (!rss || !hwm || !threads) return std::nullopt;
  return ProcSample{*rss, *hwm, static_cast<int>(*threads)};
}

std::optional<ProcSample> ReadProcSample(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return ParseProcStatus(text.str());
}

ProcWatch::~ProcWatch() { Stop(); }

void ProcWatch::Start() {
  thread_ = std::thread([this] { Run(); });
}

void ProcWatch::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

ProcSample ProcWatch::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

int ProcWatch::max_threads() const {
  std::lock_guard lock(mu_);
  return max_threads_;
}

int64_t ProcWatch::max_rss_kb() const {
  std::lock_guard lock(mu_);
  return max_rss_kb_;
}

void ProcWatch::Run() {
  while (!stop_.load()) {
    if (!crashed_.load()) {
      auto s = ReadProcSample(pid_);
      if (s) {
        std::lock_guard lock(mu_);
        latest_ = *s;
        if (s->threads > max_threads_) max_threads_ = s->threads;
        if (s->rss_kb > max_rss_kb_) max_rss_kb_ = s->rss_kb;
      }
      if (!alive_()) crashed_ = true;
    }
    for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace lumetra::soak
