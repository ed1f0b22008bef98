// The site the simulated hub core serves: a built-in sample home, or a site read from a
// JSON file in the hub core's own record form ({"device":[...],"thing":[...],"room":[...],
// "area":[...], ...}, the keys of vesk::primevesk::Site).
//
// The sample's device services are the addresses the simulated device events come from
// (device_events.h), so what the partner receives fits together.
#pragma once

#include <string>

#include "vesklib/utils/error.h"
#include "vesklib/vesktype/primevesk/site.h"

namespace lumetra::hubsim {

// A small flat: two areas, four rooms, five things, six devices.
vesk::primevesk::Site SampleSite();

// Reads and decodes a site file; the error names the file.
vesk::Result<vesk::primevesk::Site> LoadSiteFile(const std::string& path);

}  // namespace lumetra::hubsim
