/*
 * Answers discovery requests with a JSON report of the registered resource. Start ties a queue to
 * the request topic and launches a thread, which sits in respond and, for each arrival, turns the
 * stored resource into a message value and publishes it. RegisterResource and that thread share
 * resource_ under resource_mu_. WriteJson and ReadInto form pairs that use the same key names for
 * a type, so a key changed in one must change in the other.
 */
#include "vesklib/discovery/responder.h"

#include <exception>
#include <utility>

#include "vesklib/address.h"
#include "vesklib/log/logger.h"
#include "vesklib/message.h"
#include "vesklib/utils/thread_name.h"

namespace vesk::discovery {
namespace {

// Writes exactly one value after the caller's Key in both branches. Absent and empty stay
// distinct: nullopt gives null, an empty map gives {}. Keys come out in std::map order, so entries
// added as b, a are written a, b.
void WriteStringMap(json::Writer& w, const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *m) w.Member(k, v);
  w.EndObject();
}

}  // namespace

void WriteJson(json::Writer& w, const AppInfo&) { w.BeginObject().EndObject(); }

void WriteJson(json::Writer& w, const AdapterInfo& v) {
  w.BeginObject();
  w.Member("fw_version", v.FwVersion);
  w.Member("technology", v.Technology);
  w.Key("hw_dependency");
  WriteStringMap(w, v.HwDependency);
  w.Member("network_management_type", v.NetworkManagementType);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Resource& v) {
  w.BeginObject();
  w.Member("resource_name", v.ResourceName);
  w.Member("resource_type", v.ResourceType);
  w.Member("resource_full_name", v.ResourceFullName);
  w.Member("description", v.Description);
  w.Member("author", v.Author);
  w.Member("version", v.Version);
  w.Member("package_name", v.PackageName);
  w.Member("state", v.State);
  w.Key("app_info");
  WriteJson(w, v.AppInfo);
  w.Key("adapter_info");
  WriteJson(w, v.AdapterInfo);
  w.Member("config_required", v.ConfigRequired);
  w.Key("configs");
  WriteStringMap(w, v.Configs);
  w.Key("props");
  WriteStringMap(w, v.Props);
  w.Member("doc_url", v.DocUrl);
  w.Member("is_instance_configurable", v.IsInstanceConfigurable);
  w.Member("instance_id", v.InstanceId);
  w.EndObject();
}

Status ReadInto(const json::JsonValue& v, AppInfo&) { return json::FieldReader(v, "AppInfo").status(); }

Status ReadInto(const json::JsonValue& v, AdapterInfo& out) {
  return json::FieldReader(v, "AdapterInfo")("fw_version", out.FwVersion)("technology", out.Technology)(
             "hw_dependency", out.HwDependency)("network_management_type", out.NetworkManagementType)
      .status();
}

Status ReadInto(const json::JsonValue& v, Resource& out) {
  return json::FieldReader(v, "Resource")("resource_name", out.ResourceName)("resource_type", out.ResourceType)(
             "resource_full_name", out.ResourceFullName)("description", out.Description)("author", out.Author)(
             "version", out.Version)("package_name", out.PackageName)("state", out.State)("app_info", out.AppInfo)(
             "adapter_info", out.AdapterInfo)("config_required", out.ConfigRequired)("configs", out.Configs)(
             "props", out.Props)("doc_url", out.DocUrl)("is_instance_configurable", out.IsInstanceConfigurable)(
             "instance_id", out.InstanceId)
      .status();
}

ServiceDiscoveryResponder::ServiceDiscoveryResponder(MqttTransport& mqt) : mqt_(mqt), requests_(NewMessageCh(0)) {}

// The order matters: unregistering stops new requests, closing ends the loop in respond, and only
// then can join return. Join must finish before the members go, since the thread uses them. The
// joinable test covers a responder that was never started.
ServiceDiscoveryResponder::~ServiceDiscoveryResponder() {
  mqt_.UnregisterChannel(kChannelName);
  requests_->Close();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(MqttTransport& mqt) {
  return std::make_unique<ServiceDiscoveryResponder>(mqt);
}

void ServiceDiscoveryResponder::RegisterResource(const Resource& resource) {
  MutexLock lock(resource_mu_);
  resource_ = resource;
}

void ServiceDiscoveryResponder::Start() {
  (void)mqt_.Subscribe(request_topic_);
  mqt_.RegisterChannelWithFilter(kChannelName, requests_, VeskFilter{request_topic_, "*", "*"});
  // A second Start would assign to a std::thread that is still joinable, which terminates the
  // program.
  task_ = std::thread([this] {
    NameThisThread("discovery");
    respond();
  });
}

void ServiceDiscoveryResponder::respond() {
  // Ends when the queue is closed (the responder is destroyed).
  while (requests_->Receive()) {
    // The try sits inside the loop, so a failure costs one report and the thread goes on to the
    // next request. An exception leaving the thread function would end the process.
    try {
      log::Debug("New responder request");
      MsgValue value;
      {
        // The lock covers only the conversion; value then stands on its own, so a slow publish
        // can't hold up RegisterResource.
        MutexLock lock(resource_mu_);
        value = RecordValue(resource_);
      }
      VeskMessage report =
          NewMessage("evt.discovery.report", "system", "object", std::move(value), std::nullopt, std::nullopt, nullptr);
      // Nothing of the request is used here, so requesters share one report topic. PayloadType is
      // left empty because Serialize fills in "j1".
      Address addr;
      addr.MsgType = "evt";
      addr.ResourceType = "discovery";
      // A failed report is not retried; the next request gets a fresh one.
      (void)mqt_.Publish(addr, report);
    } catch (const std::exception& e) {
      log::Error("<discovery> responder CRASHED with error :", e.what());
    }
  }
}

}  // namespace vesk::discovery
