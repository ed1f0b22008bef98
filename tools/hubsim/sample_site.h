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

// A big home of `devices` devices (one thing each, ten to a room, rooms on two floors),
// each a metering plug as the sample's, about 460 bytes of answer per device: 5,000
// devices make an answer of about 2.3 MB, for trying the service against a big site.
vesk::primevesk::Site LargeSite(int devices);

// Reads and decodes a site file; the error names the file.
vesk::Result<vesk::primevesk::Site> LoadSiteFile(const std::string& path);

}  // namespace lumetra::hubsim
