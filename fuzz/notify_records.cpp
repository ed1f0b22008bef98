// The hub core's change notifications: the "val" of an "evt.pd7.notify" envelope read
// into a Notify, and the component record each getter decodes from it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/support.h"
#include "vesklib/message_ch.h"
#include "vesklib/vesktype/primevesk/notify.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto payload = std::make_shared<vesk::VeskMessage>();
  payload->Type = "evt.pd7.notify";
  payload->Service = "tessaro";
  payload->ValueType = "object";
  payload->ValueObj.assign(reinterpret_cast<const char*>(data), size);
  vesk::Message msg{"pt:j1/mt:evt/rt:app/rn:tessaro/ad:1", std::make_shared<vesk::Address>(), payload};
  auto notify = vesk::primevesk::VeskToNotify(msg);
  if (!notify) return 0;
  (void)notify->GetDevice();
  (void)notify->GetThing();
  (void)notify->GetRoom();
  (void)notify->GetArea();
  (void)notify->GetShortcut();
  (void)notify->GetTimer();
  return 0;
}
