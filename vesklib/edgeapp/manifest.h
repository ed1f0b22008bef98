// Manifest: the app's description for the hub's app manager — configuration items, UI
// blocks and buttons, partner authorisation settings, initial set-up flow, exposed
// services — read from the installed manifest file and sent back as JSON on request.
//
// The same JSON form is read and written. Every key is always written: an absent list,
// map or free value as null (std::nullopt / empty JsonText), a string as "", a flag as
// false. Plain value records, built fresh per request by the command handler; not
// synchronised.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesklib/vesktype/interface.h"
#include "vesklib/edgeapp/lifecycle.h"
#include "vesklib/json/read.h"
#include "vesklib/json/value.h"
#include "vesklib/json/writer.h"
#include "vesklib/utils/error.h"

namespace vesk::edgeapp {

// Language code to text.
using MultilingualLabel = std::map<std::string, std::string>;

// One JSON value kept as its text, written back unchanged; empty means null. Lets a
// caller put a record in the manifest with its own member order (the configuration).
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

struct AppConfigUI {
  std::string Type;
  json::JsonValue Select;
};

struct Value {
  json::JsonValue Default;
};

struct AppConfig {
  std::string ID;
  std::optional<MultilingualLabel> Label;
  std::string ValT;
  AppConfigUI UI;
  Value Val;
  bool IsRequired = false;
  std::string ConfigPoint;
  bool Hidden = false;
};

struct AppUBLock {
  std::string ID;
  std::optional<MultilingualLabel> Header;
  std::optional<MultilingualLabel> Text;
  std::optional<std::vector<std::string>> Configs;
  std::optional<std::vector<std::string>> Buttons;
  std::optional<MultilingualLabel> Footer;
  bool Hidden = false;
};

struct ButtonRequest {
  std::string Serv;
  std::string IntfT;
  std::string Val;
};

struct UIButton {
  std::string ID;
  std::optional<MultilingualLabel> Label;
  ButtonRequest Req;
  bool Hidden = false;
};

struct AppAuth {
  std::string Type;
  std::string CodeGrantLoginPageUrl;
  std::string RedirectURL;
  std::string ClientID;
  std::string Secret;
  std::string PartnerID;
  std::string AuthEndpoint;
};

struct AppService {
  std::string Name;
  std::string Alias;
  std::string Address;
  std::optional<std::vector<vesktype::Interface>> Interfaces;
};

class Manifest {
 public:
  std::optional<std::vector<AppConfig>> Configs;
  std::optional<std::vector<AppUBLock>> UIBlocks;
  std::optional<std::vector<UIButton>> UIButtons;
  AppAuth Auth;
  std::optional<std::vector<std::string>> InitFlow;
  std::optional<std::vector<AppService>> Services;
  AppStates AppState;
  JsonText ConfigState;

  // Fills this manifest from the file at `path`: keys present set their fields, others
  // stay as they are, unknown keys are ignored. Logs and returns the read or decode error.
  Status LoadFromFile(const std::string& path);
};

Manifest NewManifest();

void WriteJson(json::Writer& w, const Manifest& m);
Status ReadInto(const json::JsonValue& v, Manifest& out);

void WriteJson(json::Writer& w, const AppConfig& c);
Status ReadInto(const json::JsonValue& v, AppConfig& out);
void WriteJson(json::Writer& w, const AppConfigUI& ui);
Status ReadInto(const json::JsonValue& v, AppConfigUI& out);
void WriteJson(json::Writer& w, const Value& val);
Status ReadInto(const json::JsonValue& v, Value& out);
void WriteJson(json::Writer& w, const AppUBLock& b);
Status ReadInto(const json::JsonValue& v, AppUBLock& out);
void WriteJson(json::Writer& w, const ButtonRequest& r);
Status ReadInto(const json::JsonValue& v, ButtonRequest& out);
void WriteJson(json::Writer& w, const UIButton& b);
Status ReadInto(const json::JsonValue& v, UIButton& out);
void WriteJson(json::Writer& w, const AppAuth& a);
Status ReadInto(const json::JsonValue& v, AppAuth& out);
void WriteJson(json::Writer& w, const AppService& s);
Status ReadInto(const json::JsonValue& v, AppService& out);
Status ReadInto(const json::JsonValue& v, JsonText& out);

}  // namespace vesk::edgeapp
