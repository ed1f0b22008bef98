// ApiClient: loads the home's site structure from the hub core (tessaro) with a
// request/response exchange over the message protocol, can keep the last site in a
// cache, and runs the router that applies the hub core's change notifications to that
// cache and hands them on to subscriber queues.
//
// Ownership: made by NewApiClient and owned by its user (the application's router);
// holds a plain reference to the MQTT transport, which must outlive it. The destructor
// stops and joins the notification router tasks.
//
// Threads and locks: GetSite and the other members may be called from any thread at
// once; each exchange is matched to its own reply by the SyncClient, so the client
// keeps no per-request state. cache_mu_ guards site_cache_ and cache_enabled_: every
// read, replacement and update of the cache happens under it, and a site returned from
// the cache is a copy taken under it. notify_ch_mu_ (reader/writer) guards the two
// subscriber tables; the router reads them with it held for reading. router_mu_ guards
// the router task list and each task's current queue; stop_mu_ is held for a whole
// Stop. Apart from stop_mu_ over router_mu_, no two of these locks are held at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesklib/address.h"
#include "vesklib/message.h"
#include "vesklib/message_ch.h"
#include "vesklib/sync_client.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"
#include "vesklib/vesktype/primevesk/notify.h"
#include "vesklib/vesktype/primevesk/response.h"
#include "vesklib/vesktype/primevesk/site.h"

namespace vesk {
class MqttTransport;
}  // namespace vesk

namespace vesk::primevesk {

// Default waits of the client.
inline constexpr std::chrono::seconds kSiteRequestTimeout{5};
// ReloadSiteToCache pauses attempt × this after every failed attempt.
inline constexpr std::chrono::milliseconds kReloadPauseUnit{5000};
// Attempts of the reload that NewApiClient makes when asked for a cache.
inline constexpr int kInitialReloadAttempts = 3;
// Capacity of the notification router's inbound queue.
inline constexpr std::size_t kNotifyInboundCapacity = 10;

inline constexpr const char* kTessaroEventTopic = "pt:j1/mt:evt/rt:app/rn:tessaro/ad:1";

// Settings the options of NewApiClient adjust.
struct apiClientConfig {
  // When not empty, replies are expected on the cloud response address of this service.
  std::string cloudService;
  // How long one request waits for the hub core's reply (whole seconds on the wire side).
  std::chrono::seconds requestTimeout = kSiteRequestTimeout;
  std::chrono::milliseconds reloadPauseUnit = kReloadPauseUnit;
};

// One adjustment of an apiClientConfig.
class ApiClientOption {
 public:
  explicit ApiClientOption(std::function<void(apiClientConfig&)> apply) : apply_(std::move(apply)) {}
  void Apply(apiClientConfig& config) const { apply_(config); }

 private:
  std::function<void(apiClientConfig&)> apply_;
};

ApiClientOption WithCloudService(std::string service);
// Shorter waits for tests; the service keeps the defaults.
ApiClientOption WithRequestTimeout(std::chrono::seconds timeout);
ApiClientOption WithReloadPauseUnit(std::chrono::milliseconds unit);

class ApiClient {
 public:
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // With `fromCache` false: asks the hub core for the site's things, devices, rooms
  // and areas; when the cache is on, the answer replaces the cache. With `fromCache`
  // true: the cached site (reloaded once when empty), or "cache is empty".
  Result<Site> GetSite(bool fromCache);

  // Loads the site into the cache in up to `attempts` tries, pausing attempt × the
  // pause unit after each failure. Success turns the cache on, failure turns it off.
  Status ReloadSiteToCache(int attempts);

  // Whether the cache holds a site, after one reload attempt when it was empty.
  bool ValidateAndReloadSiteCache();

  // True when the cached site has no devices, things, rooms or areas.
  bool IsCacheEmpty() const;
  bool IsCacheEnabled() const;
  // A copy of the cached site as it is now, without any request.
  Site CachedSite() const;

  // One exchange with the hub core: a "get" request for the named components,
  // answered on responseAddress(). The reply envelope, or the exchange's error
  // ("request timed out" when no reply came in time).
  Result<std::shared_ptr<const VeskMessage>> sendGetRequest(const std::vector<std::string>& components);

  // Where the hub core is asked to reply: "pt:j1/mt:rsp/rt:app/rn:<clientID>/ad:1", or
  // the cloud response address when a cloud service is set.
  Address responseAddress() const;

  // Starts a notification router task and returns once the previous one (if any) has
  // handled what its queue held, ended and unregistered, and the new one's queue is
  // registered: one router per client at a time.
  void StartNotifyRouter();
  bool IsNotifyRouterStarted() const { return notify_router_started_.load(); }

  // Ends every router task and waits for them; no router starts afterwards. The
  // service never stops its router; the destructor and tests do.
  void Stop();

  // Applies one notification to the cache. A non-ok result is a fault of the handler
  // (a "param" that is not the component's record, a "delete" without a numeric id),
  // which ends the router's run; every other outcome is logged here.
  Status UpdateSite(const Notify& notify);

  // Subscriber queues of the router. Without a filter a subscriber takes every
  // notification. A later registration under the same name replaces the earlier.
  void RegisterNotifySubscriber(const std::string& name, NotifyCh ch);
  void RegisterNotifySubscriberWithFilter(const std::string& name, NotifyCh ch, NotifyFilter filter);
  void UnregisterNotifySubscriber(const std::string& name);

  // Widens the requested and applied components to shortcuts, timers, modes, house and
  // services. Off unless set; the service never sets it.
  void SetTessaroAppsSyncEnabled(bool enabled) { tessaro_apps_sync_enabled_.store(enabled); }

  const std::string& ClientID() const { return client_id_; }

 private:
  friend std::unique_ptr<ApiClient> NewApiClient(std::string clientID, MqttTransport& transport, bool cache,
                                                 const std::vector<ApiClientOption>& options);

  // One router task: its thread and the queue of its current run.
  struct RouterTask {
    std::thread thread;
    MessageCh inMsgChan;
    // Set when a newer router replaces this one; the run then ends once its queue is drained.
    std::atomic<bool> replaced{false};
    // The first run's queue, registered before the task starts, so that the transport
    // feeds a router as soon as StartNotifyRouter returns.
    MessageCh firstQueue;
  };

  ApiClient(std::string clientID, MqttTransport& transport);

  // One run of the router loop; returns on a handler fault or when stopped. `leftover`
  // is the previous run's queue: what it still holds is handled first, so a fault
  // loses only the message that caused it.
  void notifyRouter(RouterTask& task, MessageCh& leftover);
  // Handles one received message; a non-ok result is a handler fault.
  Status handleRouterMessage(const Message& msg);
  void offerToSubscribers(const Notify& notify);
  Status deleteFromCache(const Notify& notify);

  const std::string client_id_;
  MqttTransport* const mqtt_transport_;
  SyncClient sync_client_;
  std::string cloud_service_;
  std::chrono::seconds request_timeout_ = kSiteRequestTimeout;
  std::chrono::milliseconds reload_pause_unit_ = kReloadPauseUnit;
  std::atomic<bool> tessaro_apps_sync_enabled_{false};

  mutable Mutex cache_mu_;
  Site site_cache_ GUARDED_BY(cache_mu_);
  bool cache_enabled_ GUARDED_BY(cache_mu_) = false;

  mutable SharedMutex notify_ch_mu_;
  std::map<std::string, NotifyCh> notify_sub_channels_ GUARDED_BY(notify_ch_mu_);
  std::map<std::string, NotifyFilter> sub_filters_ GUARDED_BY(notify_ch_mu_);

  // Serialises Stop and StartNotifyRouter, so two callers never join the same task.
  Mutex stop_mu_;
  Mutex router_mu_;
  std::list<RouterTask> router_tasks_ GUARDED_BY(router_mu_);
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> notify_router_started_{false};
};

// A client with the id used as its reply resource name and request source. With
// `cache` true it loads the site into the cache first (kInitialReloadAttempts tries;
// a failure is logged and leaves the cache off). Options apply in the order given;
// the initial load always uses the app reply address.
std::unique_ptr<ApiClient> NewApiClient(std::string clientID, MqttTransport& transport, bool cache,
                                        const std::vector<ApiClientOption>& options = {});

}  // namespace vesk::primevesk
