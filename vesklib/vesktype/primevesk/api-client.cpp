#include "vesklib/vesktype/primevesk/api-client.h"

#include <thread>
#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/mqtt_transport.h"

namespace vesk::primevesk {
namespace {

constexpr const char* kRequestMsgType = "cmd.pd7.request";
constexpr const char* kTessaroService = "tessaro";

Address RequestAddress() {
  Address addr;
  addr.MsgType = "cmd";
  addr.ResourceType = "app";
  addr.ResourceName = "tessaro";
  addr.ResourceAddress = "1";
  return addr;
}

}  // namespace

ApiClientOption WithCloudService(std::string service) {
  return ApiClientOption([service = std::move(service)](apiClientConfig& c) { c.cloudService = service; });
}

ApiClientOption WithRequestTimeout(std::chrono::seconds timeout) {
  return ApiClientOption([timeout](apiClientConfig& c) { c.requestTimeout = timeout; });
}

ApiClientOption WithReloadPauseUnit(std::chrono::milliseconds unit) {
  return ApiClientOption([unit](apiClientConfig& c) { c.reloadPauseUnit = unit; });
}

ApiClient::ApiClient(std::string clientID, MqttTransport& transport)
    : client_id_(std::move(clientID)), mqtt_transport_(&transport), sync_client_(NewSyncClient(transport)) {}

ApiClient::~ApiClient() { Stop(); }

std::unique_ptr<ApiClient> NewApiClient(std::string clientID, MqttTransport& transport, bool cache,
                                        const std::vector<ApiClientOption>& options) {
  std::unique_ptr<ApiClient> client(new ApiClient(std::move(clientID), transport));
  apiClientConfig config;
  for (const auto& option : options) option.Apply(config);
  // The waits count from the first request on; the cloud reply address only after the
  // initial load, which always asks for replies on the app address.
  client->request_timeout_ = config.requestTimeout;
  client->reload_pause_unit_ = config.reloadPauseUnit;
  if (cache) {
    if (Status st = client->ReloadSiteToCache(kInitialReloadAttempts); !st.ok()) {
      log::Error("<PV-API> Error reloading cache: ", st.message());
    }
  }
  client->cloud_service_ = config.cloudService;
  return client;
}

Address ApiClient::responseAddress() const {
  Address addr;
  addr.MsgType = "rsp";
  if (cloud_service_.empty()) {
    addr.ResourceType = "app";
    addr.ResourceName = client_id_;
    addr.ResourceAddress = "1";
  } else {
    addr.ResourceType = "cloud";
    addr.ResourceName = "backend-service";
    addr.ResourceAddress = cloud_service_;
  }
  return addr;
}

Result<std::shared_ptr<const VeskMessage>> ApiClient::sendGetRequest(const std::vector<std::string>& components) {
  Address request_addr = RequestAddress();
  Address response_addr = responseAddress();
  const std::string request_topic = request_addr.Serialize();
  const std::string response_topic = response_addr.Serialize();

  // Subscribed before every request, so a reply topic lost with a broker's state comes back.
  sync_client_.AddSubscription(response_topic);

  Request request;
  request.Cmd = "get";
  request.Param = RequestParam{0, components};
  VeskMessage msg = NewMessage(kRequestMsgType, kTessaroService, "object", RecordValue(request), std::nullopt,
                               std::nullopt, nullptr);
  msg.ResponseToTopic = response_topic;
  msg.Source = client_id_;

  return sync_client_.sendVeskWithTopicResponse(request_topic, msg, response_topic, "", "", request_timeout_.count(),
                                            false);
}

Result<Site> ApiClient::GetSite(bool fromCache) {
  if (fromCache) {
    if (!ValidateAndReloadSiteCache()) return Fail("cache is empty");
    return CachedSite();
  }

  std::vector<std::string> components{"thing", "device", "room", "area"};
  if (tessaro_apps_sync_enabled_.load()) {
    components = {"thing", "device", "room", "area", "shortcut", "house", "mode", "service"};
  }
  // A big home's answer is megabytes: each stage lets go of the one before it (the answer's
  // text before the site is built, the decoded components before the site is used).
  Site site;
  {
    Result<Response> response = Fail("no answer");
    {
      auto reply = sendGetRequest(components);
      if (!reply) return std::unexpected(reply.error());
      response = VeskToResponse(**reply);
    }
    if (!response) return std::unexpected(response.error());
    site = SiteFromResponse(std::move(*response));
  }

  MutexLock lock(cache_mu_);
  if (cache_enabled_) site_cache_ = site;
  return site;
}

Status ApiClient::ReloadSiteToCache(int attempts) {
  Result<Site> loaded = Fail("no reload attempt made");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    log::Debug("<PV-API> Reloading site into the cache.Attempt ", attempt);
    loaded = GetSite(false);
    if (loaded) {
      log::Debug("<PV-API> Site loaded successfully");
      break;
    }
    log::Error("<PV-API> site sync error :", loaded.error().message());
    // Growing pauses give a hub core that is still starting time to come up.
    std::this_thread::sleep_for(reload_pause_unit_ * attempt);
  }

  MutexLock lock(cache_mu_);
  if (!loaded) {
    cache_enabled_ = false;
    log::Error("<PV-API>: ", loaded.error().message());
    return loaded.error();
  }
  cache_enabled_ = true;
  site_cache_ = std::move(*loaded);
  log::Debug("<PV-API> Site info successfully loaded to cache");
  return {};
}

bool ApiClient::ValidateAndReloadSiteCache() {
  if (!IsCacheEmpty()) return true;
  log::Debug("<PV-API> Empty site cache.Reloading...");
  if (Status st = ReloadSiteToCache(1); !st.ok()) {
    log::Error("<PV-API> Error reloading cache: ", st.message());
  }
  return !IsCacheEmpty();
}

bool ApiClient::IsCacheEmpty() const {
  MutexLock lock(cache_mu_);
  return site_cache_.Devices.empty() && site_cache_.Things.empty() && site_cache_.Rooms.empty() &&
         site_cache_.Areas.empty();
}

bool ApiClient::IsCacheEnabled() const {
  MutexLock lock(cache_mu_);
  return cache_enabled_;
}

Site ApiClient::CachedSite() const {
  MutexLock lock(cache_mu_);
  return site_cache_;
}

}  // namespace vesk::primevesk
