// The site-structure document sent to the partner: the hub core's site with the
// configured meter id. Plain value types; each one's JSON form (every key always written,
// in the listed order) is the JsonFields list beside it.
#pragma once

#include <string>

#include "vesklib/json/record.h"
#include "vesklib/vesktype/primevesk/site.h"

namespace lumetra::exporter {

struct SiteMeta {
  std::string MeterId;
};
constexpr auto JsonFields(std::type_identity<SiteMeta>) {
  namespace json = vesk::json;
  return json::Record<SiteMeta>("SiteMeta", json::Field("meter_id", &SiteMeta::MeterId));
}

// {"structure": site, "metadata": {"meter_id": ...}}; the structure is null without a
// site. Written only.
struct SiteExtended {
  const vesk::primevesk::Site* Site = nullptr;
  SiteMeta Metadata;
};
constexpr auto JsonFields(std::type_identity<SiteExtended>) {
  namespace json = vesk::json;
  return json::Record<SiteExtended>("SiteExtended", json::Field("structure", &SiteExtended::Site),
                                    json::Field("metadata", &SiteExtended::Metadata));
}

}  // namespace lumetra::exporter
