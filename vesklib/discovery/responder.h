// ServiceDiscoveryResponder: answers every discovery request on the hub
// ("pt:j1/mt:cmd/rt:discovery") with the application's Resource record, published as an
// "evt.discovery.report" event on "pt:j1/mt:evt/rt:discovery".
//
// Start-up makes one, registers the resource and starts it; its one responder thread
// then runs for the life of the responder. The transport is shared and must outlive the
// responder. resource_mu_ guards the resource, which is set before Start and only read
// afterwards. Resource, AdapterInfo and AppInfo are plain value records with their exact
// JSON form (every member always written, in field order).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vesklib/json/read.h"
#include "vesklib/json/value.h"
#include "vesklib/json/writer.h"
#include "vesklib/message_ch.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"

namespace vesk::discovery {

// Written as {}.
struct AppInfo {
  bool operator==(const AppInfo&) const = default;
};

struct AdapterInfo {
  std::string FwVersion;                                     // "fw_version"
  std::string Technology;                                    // "technology"
  std::optional<std::map<std::string, std::string>> HwDependency;  // "hw_dependency", null when absent
  std::string NetworkManagementType;                         // "network_management_type"
  bool operator==(const AdapterInfo&) const = default;
};

struct Resource {
  std::string ResourceName;      // "resource_name"
  std::string ResourceType;      // "resource_type"
  std::string ResourceFullName;  // "resource_full_name"
  std::string Description;       // "description"
  std::string Author;            // "author"
  std::string Version;           // "version"
  std::string PackageName;       // "package_name"
  std::string State;             // "state"
  vesk::discovery::AppInfo AppInfo;          // "app_info"
  vesk::discovery::AdapterInfo AdapterInfo;  // "adapter_info"
  bool ConfigRequired = false;   // "config_required"
  std::optional<std::map<std::string, std::string>> Configs;  // "configs", null when absent
  std::optional<std::map<std::string, std::string>> Props;    // "props", null when absent
  std::string DocUrl;            // "doc_url"
  bool IsInstanceConfigurable = false;  // "is_instance_configurable"
  std::string InstanceId;        // "instance_id"
  bool operator==(const Resource&) const = default;
};

void WriteJson(json::Writer& w, const AppInfo& v);
void WriteJson(json::Writer& w, const AdapterInfo& v);
void WriteJson(json::Writer& w, const Resource& v);
Status ReadInto(const json::JsonValue& v, AppInfo& out);
Status ReadInto(const json::JsonValue& v, AdapterInfo& out);
Status ReadInto(const json::JsonValue& v, Resource& out);

class ServiceDiscoveryResponder {
 public:
  static constexpr const char* kChannelName = "discovery-responder";

  explicit ServiceDiscoveryResponder(MqttTransport& mqt);
  // Unregisters the request queue and ends the responder thread.
  ~ServiceDiscoveryResponder();
  ServiceDiscoveryResponder(const ServiceDiscoveryResponder&) = delete;
  ServiceDiscoveryResponder& operator=(const ServiceDiscoveryResponder&) = delete;

  // Stores a copy as the value of every later report.
  void RegisterResource(const Resource& resource);
  // Subscribes the request topic (a failure is ignored: requests are then not seen),
  // registers the request queue and starts the responder thread. Call once.
  void Start();

 private:
  void respond();

  MqttTransport& mqt_;
  // Guards resource_; the only lock of this class, never held while publishing.
  mutable Mutex resource_mu_;
  Resource resource_ GUARDED_BY(resource_mu_);
  const std::string request_topic_ = "pt:j1/mt:cmd/rt:discovery";
  // Without buffer: the transport hands each request over to the responder thread.
  MessageCh requests_;
  std::thread task_;
};

std::unique_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(MqttTransport& mqt);

}  // namespace vesk::discovery
