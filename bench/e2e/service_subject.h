// ServiceSubject: a `lumetra` executable as a benchmark subject: started on its own work
// directory against the benchmark's broker and partner endpoint (batch 100, every 1 s),
// ready once it has uploaded the site structure. What it delivered is what the partner
// endpoint counted.
#pragma once

#include <memory>
#include <string>

#include "tools/process/service_process.h"
#include "bench/e2e/subject.h"
#include "tools/partner/partner_endpoint.h"

namespace lumetra::bench {

class ServiceSubject : public Subject {
 public:
  // `config` is the service's configuration as JSON text, written on every start.
  ServiceSubject(std::string name, std::string executable, std::string config, std::string work_dir,
                 partner::PartnerEndpoint& partner);
  ~ServiceSubject() override { Stop(); }

  const std::string& name() const override { return name_; }
  const std::string& executable() const { return executable_; }
  bool checks_delivery() const override { return true; }
  vesk::Status Start(const std::map<std::string, std::string>& env) override;
  void Stop() override { process_.reset(); }
  bool Running() override { return process_ != nullptr && process_->Running(); }
  pid_t pid() const override { return process_ != nullptr ? process_->pid() : -1; }
  Delivery Delivered() override;
  // The service's own output (start-up errors).
  std::string Output() const;

 private:
  const std::string name_;
  const std::string executable_;
  const std::string config_;
  const std::string work_dir_;
  partner::PartnerEndpoint& partner_;
  std::unique_ptr<process::ServiceProcess> process_;
};

}  // namespace lumetra::bench
