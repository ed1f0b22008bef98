// The site records in the hub core's answer: the "val" of an "evt.pd7.response" envelope,
// read into a Response, every component getter, the Site built from it and its JSON form.
// Property: the Site's JSON form, when written, is valid JSON.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.h"
#include "vesklib/json/value.h"
#include "vesklib/json/writer.h"
#include "vesklib/vesktype/primevesk/response.h"
#include "vesklib/vesktype/primevesk/site.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::VeskMessage msg;
  msg.Type = "evt.pd7.response";
  msg.Service = "tessaro";
  msg.ValueType = "object";
  msg.ValueObj.assign(reinterpret_cast<const char*>(data), size);
  auto response = vesk::primevesk::VeskToResponse(msg);
  if (!response) return 0;
  (void)response->GetHouse();
  (void)response->GetShortcuts();
  (void)response->GetModes();
  (void)response->GetTessaroServices();
  const vesk::primevesk::Site site = vesk::primevesk::SiteFromResponse(*response);
  std::string out;
  vesk::json::Writer w(out);
  WriteJson(w, site);
  if (w.ok() && !vesk::json::IsValidJson(out)) fuzz::Fault("site written as invalid JSON", out);
  return 0;
}
