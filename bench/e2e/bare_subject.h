// BareSubject: a reference subscriber (bare_mosquitto_sub, bare_paho_sub) as a benchmark
// subject. Its counts are read from its counter page, which this object creates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/process/child_process.h"
#include "bench/e2e/counter_page.h"
#include "bench/e2e/subject.h"

namespace lumetra::bench {

class BareSubject : public Subject {
 public:
  // `executable` is started as `<executable> <broker_uri> <client id> <page> <filters...>`;
  // its page and output live in `work_dir`.
  // `env` is added to the environment of every start (under what Start is given).
  BareSubject(std::string name, std::string executable, std::string broker_uri, std::vector<std::string> filters,
              std::string work_dir, std::map<std::string, std::string> env = {});
  ~BareSubject() override { Stop(); }

  const std::string& name() const override { return name_; }
  bool checks_delivery() const override { return false; }
  vesk::Status Start(const std::map<std::string, std::string>& env) override;
  void Stop() override { process_.reset(); }
  bool Running() override { return process_ != nullptr && process_->Running(); }
  pid_t pid() const override { return process_ != nullptr ? process_->pid() : -1; }
  Delivery Delivered() override;

 private:
  const std::string name_;
  const std::string executable_;
  const std::string broker_uri_;
  const std::vector<std::string> filters_;
  const std::string work_dir_;
  const std::map<std::string, std::string> env_;
  CounterPage* page_ = nullptr;
  int starts_ = 0;
  std::unique_ptr<process::ChildProcess> process_;
};

}  // namespace lumetra::bench
