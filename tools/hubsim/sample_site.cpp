/*
 * Produces the site records for the simulated hub core from three sources: a fixed JSON text, a
 * JSON text generated for a requested number of devices, and a file. Each source ends in the same
 * DecodeSite call, so the generated and built-in sites pass through the decoder just as a file
 * does. The records refer to each other by id: a room names its area, a thing its room and
 * devices, and a device its room and thing. These ids are written by hand in the sample and by
 * arithmetic in the generated site, so a change to one list has to be carried into the others.
 */
#include "tools/hubsim/sample_site.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "vesklib/utils/strcat.h"

namespace lumetra::hubsim {

namespace {

// Written as the hub core writes it, so the sample goes through the same decoder as a
// site file does.
constexpr const char* kSampleSite = R"json({
 "id": 1,
 "area": [
  {"id": 1, "name": "Ground floor", "type": "floor", "props": {"hNumber": "H0101", "transNr": "1"}},
  {"id": 2, "name": "Garden", "type": "outdoor", "props": {"hNumber": "", "transNr": ""}}
 ],
 "room": [
  {"alias": "living_room", "id": 1, "client": {"name": "Living room"}, "type": "livingroom", "area": 1,
   "outside": false,
   "param": {"heating": {"desired": 21.5, "target": 21.5, "thermostat": true, "actuator": false, "power": "on"},
             "lighting": {}, "security": {}, "sensors": ["temperature", "presence"], "shading": {},
             "triggers": {}}},
  {"alias": "kitchen", "id": 2, "client": {"name": "Kitchen"}, "type": "kitchen", "area": 1, "outside": false,
   "param": {"heating": {"desired": 20, "target": 20, "thermostat": false, "actuator": false, "power": "off"},
             "lighting": {}, "security": {}, "sensors": [], "shading": {}, "triggers": {}}},
  {"alias": "bedroom", "id": 3, "client": {"name": "Bedroom"}, "type": "bedroom", "area": 1, "outside": false,
   "param": {"heating": {"desired": 18, "target": 18, "thermostat": true, "actuator": false, "power": "on"},
             "lighting": {}, "security": {}, "sensors": ["temperature"], "shading": {}, "triggers": {}}},
  {"alias": "terrace", "id": 4, "client": {"name": "Terrace"}, "type": "terrace", "area": 2, "outside": true,
   "param": {"heating": {"desired": 0, "target": 0, "thermostat": false, "actuator": false, "power": ""},
             "lighting": {}, "security": {}, "sensors": ["presence"], "shading": {}, "triggers": {}}}
 ],
 "thing": [
  {"id": 1, "addr": "zigbee:3", "name": "Electricity meter reader", "devices": [1], "props": {"model": "HAN-R1"},
   "room": 0},
  {"id": 2, "addr": "zigbee:5", "name": "Smart plug", "devices": [2], "props": {"model": "SP-120"}, "room": 1},
  {"id": 3, "addr": "zigbee:7", "name": "Ceiling dimmer", "devices": [3], "props": {"model": "DIM-200"},
   "room": 2},
  {"id": 4, "addr": "zigbee:9", "name": "Thermostat", "devices": [4], "props": {"model": "TH-10"}, "room": 3},
  {"id": 5, "addr": "zigbee:11", "name": "Multi sensor", "devices": [5, 6], "props": {"model": "MS-4"},
   "room": 4}
 ],
 "device": [
  {"id": 1, "vesk": {"adapter": "zigbee", "address": "3", "group": "ch_0"}, "client": {"name": "Main meter"},
   "functionality": "power", "model": "zb_han_r1", "modelAlias": "HAN-R1", "lrn": false, "problem": false,
   "room": null, "thing": 1, "param": {}, "changes": {}, "type": {"type": "meter", "subtype": "main_elec"},
   "services": {"meter_elec": {"addr": "/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:3_1", "enabled": true,
                                "intf": ["cmd.meter.get_report", "evt.meter.report"],
                                "props": {"sup_units": ["W", "kWh", "V", "A"]}}}},
  {"id": 2, "vesk": {"adapter": "zigbee", "address": "5", "group": "ch_0"}, "client": {"name": "Lamp plug"},
   "functionality": "lighting", "model": "zb_sp_120", "modelAlias": "SP-120", "lrn": false, "problem": false,
   "room": 1, "thing": 2, "param": {}, "changes": {}, "type": {"type": "appliance", "subtype": "plug"},
   "services": {"out_bin_switch": {"addr": "/rt:dev/rn:zigbee/ad:1/sv:out_bin_switch/ad:5_1", "enabled": true,
                                    "intf": ["cmd.binary.set", "evt.binary.report"], "props": {}},
                "meter_elec": {"addr": "/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1", "enabled": true,
                                "intf": ["evt.meter.report"], "props": {"sup_units": ["W", "kWh"]}}}},
  {"id": 3, "vesk": {"adapter": "zigbee", "address": "7", "group": "ch_0"}, "client": {"name": "Ceiling light"},
   "functionality": "lighting", "model": "zb_dim_200", "modelAlias": "DIM-200", "lrn": false, "problem": false,
   "room": 2, "thing": 3, "param": {}, "changes": {}, "type": {"type": "light", "subtype": "dimmer"},
   "services": {"out_lvl_switch": {"addr": "/rt:dev/rn:zigbee/ad:1/sv:out_lvl_switch/ad:7_1", "enabled": true,
                                    "intf": ["cmd.lvl.set", "evt.lvl.report"],
                                    "props": {"max_lvl": 100, "min_lvl": 0}}}},
  {"id": 4, "vesk": {"adapter": "zigbee", "address": "9", "group": "ch_0"}, "client": {"name": "Bedroom thermostat"},
   "functionality": "climate", "model": "zb_th_10", "modelAlias": "TH-10", "lrn": false, "problem": false,
   "room": 3, "thing": 4, "param": {}, "changes": {}, "type": {"type": "thermostat"},
   "services": {"sensor_temp": {"addr": "/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:9_1", "enabled": true,
                                 "intf": ["evt.sensor.report"], "props": {"sup_units": ["C"]}}}},
  {"id": 5, "vesk": {"adapter": "zigbee", "address": "11", "group": "ch_0"}, "client": {"name": "Terrace motion"},
   "functionality": "security", "model": "zb_ms_4", "modelAlias": "MS-4", "lrn": false, "problem": false,
   "room": 4, "thing": 5, "param": {}, "changes": {}, "type": {"type": "sensor", "subtype": "presence"},
   "services": {"sensor_presence": {"addr": "/rt:dev/rn:zigbee/ad:1/sv:sensor_presence/ad:11_1",
                                     "enabled": true, "intf": ["evt.presence.report"], "props": {}}}},
  {"id": 6, "vesk": {"adapter": "zigbee", "address": "11", "group": "ch_1"}, "client": {"name": "Terrace temperature"},
   "functionality": "climate", "model": "zb_ms_4", "modelAlias": "MS-4", "lrn": false, "problem": false,
   "room": 4, "thing": 5, "param": {}, "changes": {}, "type": {"type": "sensor", "subtype": "temperature"},
   "services": {"sensor_temp": {"addr": "/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:11_1", "enabled": true,
                                 "intf": ["evt.sensor.report"], "props": {"sup_units": ["C"]}}}}
 ],
 "house": {"learning": null, "mode": "home", "time": "2024-05-01T08:00:00Z"},
 "service": {"fireAlarm": {"on": false, "supported": true}}
})json";

}  // namespace

// Decodes the constant text anew on each call and hands the caller its own Site, so changing one
// result does not affect the next. In the text, thing 5 carries two devices, 5 and 6, which share
// zigbee address 11 and differ by group, ch_0 and ch_1; the other things carry one device each. A
// new device needs its id in its thing's "devices" list as well as its own record.
vesk::primevesk::Site SampleSite() {
  auto site = vesk::primevesk::DecodeSite(kSampleSite);
  // The sample is a constant of this program; it failing to decode is a bug found by
  // the first test that asks for it, never a condition of a run.
  if (!site) return {};
  return *site;
}

// Appends the areas, rooms, things and devices in turn to one string. Device d belongs to thing d
// and has zigbee address d, so a single number ties the records together. Zero or a negative count
// skips the thing and device loops and leaves a site with one empty room. The "house" and
// "service" keys of the sample are not written here, and neither is a room's "param".
vesk::primevesk::Site LargeSite(int devices) {
  // Written as text and decoded, as the sample is, so it is what a hub core would send.
  std::string text = R"({"id":1,"area":[{"id":1,"name":"Ground floor","type":"floor","props":{"hNumber":"H0101","transNr":"1"}},)"
                     R"({"id":2,"name":"First floor","type":"floor","props":{"hNumber":"H0102","transNr":"2"}}],"room":[)";
  // Rounds up to whole rooms of ten: 25 devices give (25 + 9) / 10 = 3 rooms, and 30 give 39 / 10
  // = 3 as well. The lower bound of 1 keeps a room in the site when there are no devices.
  const int rooms = std::max(1, (devices + 9) / 10);
  for (int r = 1; r <= rooms; ++r) {
    // The comma goes before each record but the first, since JSON allows none after the last. r %
    // 2 + 1 alternates the two areas: room 1 lies in area 2, room 2 in area 1, room 3 in area 2
    // again.
    text += vesk::StrCat(r > 1 ? "," : "", R"({"alias":"room_)", r, R"(","id":)", r, R"(,"client":{"name":"Room )", r,
                         R"("},"type":"office","area":)", r % 2 + 1, R"(,"outside":false})");
  }
  text += R"(],"thing":[)";
  for (int d = 1; d <= devices; ++d) {
    // (d - 1) / 10 + 1 fills the rooms in order: devices 1 to 10 go to room 1, device 11 to room
    // 2, and device 25 to room 3. The highest room reached equals `rooms`, so no thing points at a
    // room that was not written.
    text += vesk::StrCat(d > 1 ? "," : "", R"({"id":)", d, R"(,"addr":"zigbee:)", d, R"(","name":"Smart plug )", d,
                         R"(","devices":[)", d, R"(],"props":{"model":"SP-120"},"room":)", (d - 1) / 10 + 1, "}");
  }
  text += R"(],"device":[)";
  for (int d = 1; d <= devices; ++d) {
    // The room must come from the same formula as in the thing loop, or a device and its thing
    // would be in different rooms. Device 12 gets address "12", room 2, thing 12, and service
    // addresses ending in ad:12_1. The final literal closes the services and the device record
    // itself, so only the comma of the next round follows it.
    text += vesk::StrCat(
        d > 1 ? "," : "", R"({"id":)", d, R"(,"vesk":{"adapter":"zigbee","address":")", d,
        R"(","group":"ch_0"},"client":{"name":"Plug )", d,
        R"("},"functionality":"lighting","model":"zb_sp_120","modelAlias":"SP-120","lrn":false,"problem":false,"room":)",
        (d - 1) / 10 + 1, R"(,"thing":)", d,
        R"(,"param":{},"changes":{},"type":{"type":"appliance","subtype":"plug"},"services":{"out_bin_switch":{"addr":"/rt:dev/rn:zigbee/ad:1/sv:out_bin_switch/ad:)",
        d, R"(_1","enabled":true,"intf":["cmd.binary.set","evt.binary.report"],"props":{}},"meter_elec":{"addr":"/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:)",
        d, R"(_1","enabled":true,"intf":["evt.meter.report"],"props":{"sup_units":["W","kWh"]}}}})");
  }
  // Closes the device array and the outer object opened in the first literal.
  text += "]}";
  auto site = vesk::primevesk::DecodeSite(text);
  // As in SampleSite, a text that does not decode gives an empty Site rather than an error, so a
  // slip in the literals above shows up as a site without devices.
  if (!site) return {};
  return *site;
}

// Unlike the two functions above, reports failure to the caller, because a file comes from outside
// the program. An unopenable file and an undecodable one give different messages, both with the
// path.
vesk::Result<vesk::primevesk::Site> LoadSiteFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return vesk::Fail(vesk::StrCat("can't read site file ", path));
  std::stringstream text;
  // Inserting an empty file sets the stream's fail bit, which is not consulted; the decoder then
  // gets an empty text and decides the outcome.
  text << in.rdbuf();
  auto site = vesk::primevesk::DecodeSite(text.str());
  if (!site) return vesk::Fail(vesk::StrCat("site file ", path, ": ", site.error().message()));
  return site;
}

}  // namespace lumetra::hubsim
