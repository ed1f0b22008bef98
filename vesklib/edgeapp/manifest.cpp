#include "vesklib/edgeapp/manifest.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "vesklib/log/logger.h"
#include "vesklib/utils/file_utils.h"

namespace vesk::edgeapp {

namespace {

void WriteLabel(json::Writer& w, const std::optional<MultilingualLabel>& label) {
  if (!label) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [lang, text] : *label) w.Member(lang, text);
  w.EndObject();
}

template <class T>
void WriteList(json::Writer& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *list) {
    if constexpr (std::is_same_v<T, std::string>) {
      w.String(item);
    } else {
      WriteJson(w, item);
    }
  }
  w.EndArray();
}

}  // namespace

Manifest NewManifest() { return Manifest{}; }

Status Manifest::LoadFromFile(const std::string& path) {
  log::Debug("<manifest> Loading flow from file : ", path);
  auto text = ReadWholeFile(path);
  if (!text) {
    log::Error("<manifest> Can't open manifest file.");
    return text.error();
  }
  if (Status s = json::Unmarshal(*text, *this, json::NumberMode::kExactIntegers); !s.ok()) {
    log::Error("<FlMan> Can't unmarshal manifest file.");
    return s;
  }
  return {};
}

void WriteJson(json::Writer& w, const Manifest& m) {
  w.BeginObject();
  w.Key("configs");
  WriteList(w, m.Configs);
  w.Key("ui_blocks");
  WriteList(w, m.UIBlocks);
  w.Key("ui_buttons");
  WriteList(w, m.UIButtons);
  w.Key("auth");
  WriteJson(w, m.Auth);
  w.Key("init_flow");
  WriteList(w, m.InitFlow);
  w.Key("services");
  WriteList(w, m.Services);
  w.Key("app_state");
  WriteJson(w, m.AppState);
  w.Key("config_state");
  if (m.ConfigState.text.empty()) {
    w.Null();
  } else {
    w.Raw(m.ConfigState.text);
  }
  w.EndObject();
}

Status ReadInto(const json::JsonValue& v, Manifest& out) {
  return json::FieldReader(v, "Manifest")("configs", out.Configs)("ui_blocks", out.UIBlocks)(
             "ui_buttons", out.UIButtons)("auth", out.Auth)("init_flow", out.InitFlow)("services", out.Services)(
             "app_state", out.AppState)("config_state", out.ConfigState)
      .status();
}

Status ReadInto(const json::JsonValue& v, JsonText& out) {
  out.text = v.is_null() ? std::string() : json::ToJson(v);
  return {};
}

void WriteJson(json::Writer& w, const AppConfig& c) {
  w.BeginObject().Member("id", c.ID).Key("label");
  WriteLabel(w, c.Label);
  w.Member("val_t", c.ValT).Key("ui");
  WriteJson(w, c.UI);
  w.Key("val");
  WriteJson(w, c.Val);
  w.Member("is_required", c.IsRequired).Member("config_point", c.ConfigPoint).Member("hidden", c.Hidden);
  w.EndObject();
}

Status ReadInto(const json::JsonValue& v, AppConfig& out) {
  return json::FieldReader(v, "AppConfig")("id", out.ID)("label", out.Label)("val_t", out.ValT)("ui", out.UI)(
             "val", out.Val)("is_required", out.IsRequired)("config_point", out.ConfigPoint)("hidden", out.Hidden)
      .status();
}

void WriteJson(json::Writer& w, const AppConfigUI& ui) {
  w.BeginObject().Member("type", ui.Type).Key("select");
  json::Write(w, ui.Select);
  w.EndObject();
}

Status ReadInto(const json::JsonValue& v, AppConfigUI& out) {
  return json::FieldReader(v, "AppConfigUI")("type", out.Type)("select", out.Select).status();
}

void WriteJson(json::Writer& w, const Value& val) {
  w.BeginObject().Key("default");
  json::Write(w, val.Default);
  w.EndObject();
}

Status ReadInto(const json::JsonValue& v, Value& out) {
  return json::FieldReader(v, "Value")("default", out.Default).status();
}

void WriteJson(json::Writer& w, const AppUBLock& b) {
  w.BeginObject().Member("id", b.ID).Key("header");
  WriteLabel(w, b.Header);
  w.Key("text");
  WriteLabel(w, b.Text);
  w.Key("configs");
  WriteList(w, b.Configs);
  w.Key("buttons");
  WriteList(w, b.Buttons);
  w.Key("footer");
  WriteLabel(w, b.Footer);
  w.Member("hidden", b.Hidden).EndObject();
}

Status ReadInto(const json::JsonValue& v, AppUBLock& out) {
  return json::FieldReader(v, "AppUBLock")("id", out.ID)("header", out.Header)("text", out.Text)(
             "configs", out.Configs)("buttons", out.Buttons)("footer", out.Footer)("hidden", out.Hidden)
      .status();
}

void WriteJson(json::Writer& w, const ButtonRequest& r) {
  w.BeginObject().Member("serv", r.Serv).Member("intf_t", r.IntfT).Member("val", r.Val).EndObject();
}

Status ReadInto(const json::JsonValue& v, ButtonRequest& out) {
  return json::FieldReader(v, "UIButton.req")("serv", out.Serv)("intf_t", out.IntfT)("val", out.Val).status();
}

void WriteJson(json::Writer& w, const UIButton& b) {
  w.BeginObject().Member("id", b.ID).Key("label");
  WriteLabel(w, b.Label);
  w.Key("req");
  WriteJson(w, b.Req);
  w.Member("hidden", b.Hidden).EndObject();
}

Status ReadInto(const json::JsonValue& v, UIButton& out) {
  return json::FieldReader(v, "UIButton")("id", out.ID)("label", out.Label)("req", out.Req)("hidden", out.Hidden)
      .status();
}

void WriteJson(json::Writer& w, const AppAuth& a) {
  w.BeginObject()
      .Member("type", a.Type)
      .Member("code_grant_login_page_url", a.CodeGrantLoginPageUrl)
      .Member("redirect_url", a.RedirectURL)
      .Member("client_id", a.ClientID)
      .Member("secret", a.Secret)
      .Member("partner_id", a.PartnerID)
      .Member("auth_endpoint", a.AuthEndpoint)
      .EndObject();
}

Status ReadInto(const json::JsonValue& v, AppAuth& out) {
  return json::FieldReader(v, "AppAuth")("type", out.Type)("code_grant_login_page_url", out.CodeGrantLoginPageUrl)(
             "redirect_url", out.RedirectURL)("client_id", out.ClientID)("secret", out.Secret)(
             "partner_id", out.PartnerID)("auth_endpoint", out.AuthEndpoint)
      .status();
}

void WriteJson(json::Writer& w, const AppService& s) {
  w.BeginObject().Member("name", s.Name).Member("alias", s.Alias).Member("address", s.Address).Key("interfaces");
  WriteList(w, s.Interfaces);
  w.EndObject();
}

Status ReadInto(const json::JsonValue& v, AppService& out) {
  return json::FieldReader(v, "AppService")("name", out.Name)("alias", out.Alias)("address", out.Address)(
             "interfaces", out.Interfaces)
      .status();
}

}  // namespace vesk::edgeapp
