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

#include "vesklib/edgeapp/lifecycle.h"
#include "vesklib/json/record.h"
#include "vesklib/json/value.h"
#include "vesklib/utils/error.h"
#include "vesklib/vesktype/interface.h"

namespace vesk::edgeapp {

// Language code to text.
using MultilingualLabel = std::map<std::string, std::string>;

// One JSON value kept as its text, written back unchanged; empty means null. Lets a
// caller put a record in the manifest with its own member order (the configuration).
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};
// The raw splice: the text as it stands, or null when empty.
void WriteJson(json::Writer& w, const JsonText& t);
Status ReadInto(const json::JsonValue& v, JsonText& out);

struct AppConfigUI {
  std::string Type;
  json::JsonValue Select;
};
constexpr auto JsonFields(std::type_identity<AppConfigUI>) {
  return json::Record<AppConfigUI>("AppConfigUI", json::Field("type", &AppConfigUI::Type),
                                   json::Field("select", &AppConfigUI::Select));
}

struct Value {
  json::JsonValue Default;
};
constexpr auto JsonFields(std::type_identity<Value>) {
  return json::Record<Value>("Value", json::Field("default", &Value::Default));
}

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
constexpr auto JsonFields(std::type_identity<AppConfig>) {
  using R = AppConfig;
  return json::Record<R>("AppConfig", json::Field("id", &R::ID), json::Field("label", &R::Label),
                         json::Field("val_t", &R::ValT), json::Field("ui", &R::UI), json::Field("val", &R::Val),
                         json::Field("is_required", &R::IsRequired), json::Field("config_point", &R::ConfigPoint),
                         json::Field("hidden", &R::Hidden));
}

struct AppUBLock {
  std::string ID;
  std::optional<MultilingualLabel> Header;
  std::optional<MultilingualLabel> Text;
  std::optional<std::vector<std::string>> Configs;
  std::optional<std::vector<std::string>> Buttons;
  std::optional<MultilingualLabel> Footer;
  bool Hidden = false;
};
constexpr auto JsonFields(std::type_identity<AppUBLock>) {
  using R = AppUBLock;
  return json::Record<R>("AppUBLock", json::Field("id", &R::ID), json::Field("header", &R::Header),
                         json::Field("text", &R::Text), json::Field("configs", &R::Configs),
                         json::Field("buttons", &R::Buttons), json::Field("footer", &R::Footer),
                         json::Field("hidden", &R::Hidden));
}

struct ButtonRequest {
  std::string Serv;
  std::string IntfT;
  std::string Val;
};
constexpr auto JsonFields(std::type_identity<ButtonRequest>) {
  using R = ButtonRequest;
  return json::Record<R>("UIButton.req", json::Field("serv", &R::Serv), json::Field("intf_t", &R::IntfT),
                         json::Field("val", &R::Val));
}

struct UIButton {
  std::string ID;
  std::optional<MultilingualLabel> Label;
  ButtonRequest Req;
  bool Hidden = false;
};
constexpr auto JsonFields(std::type_identity<UIButton>) {
  using R = UIButton;
  return json::Record<R>("UIButton", json::Field("id", &R::ID), json::Field("label", &R::Label),
                         json::Field("req", &R::Req), json::Field("hidden", &R::Hidden));
}

struct AppAuth {
  std::string Type;
  std::string CodeGrantLoginPageUrl;
  std::string RedirectURL;
  std::string ClientID;
  std::string Secret;
  std::string PartnerID;
  std::string AuthEndpoint;
};
constexpr auto JsonFields(std::type_identity<AppAuth>) {
  using R = AppAuth;
  return json::Record<R>("AppAuth", json::Field("type", &R::Type),
                         json::Field("code_grant_login_page_url", &R::CodeGrantLoginPageUrl),
                         json::Field("redirect_url", &R::RedirectURL), json::Field("client_id", &R::ClientID),
                         json::Field("secret", &R::Secret), json::Field("partner_id", &R::PartnerID),
                         json::Field("auth_endpoint", &R::AuthEndpoint));
}

struct AppService {
  std::string Name;
  std::string Alias;
  std::string Address;
  std::optional<std::vector<vesktype::Interface>> Interfaces;
};
constexpr auto JsonFields(std::type_identity<AppService>) {
  using R = AppService;
  return json::Record<R>("AppService", json::Field("name", &R::Name), json::Field("alias", &R::Alias),
                         json::Field("address", &R::Address), json::Field("interfaces", &R::Interfaces));
}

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
constexpr auto JsonFields(std::type_identity<Manifest>) {
  using R = Manifest;
  return json::Record<R>("Manifest", json::Field("configs", &R::Configs), json::Field("ui_blocks", &R::UIBlocks),
                         json::Field("ui_buttons", &R::UIButtons), json::Field("auth", &R::Auth),
                         json::Field("init_flow", &R::InitFlow), json::Field("services", &R::Services),
                         json::Field("app_state", &R::AppState), json::Field("config_state", &R::ConfigState));
}

Manifest NewManifest();

}  // namespace vesk::edgeapp
