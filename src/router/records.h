// The payload and reply records of the app-management commands, and the site document
// sent to the partner. Plain value types with their exact JSON form (every key always
// written, in field order).
#pragma once

#include <cstdint>
#include <string>

#include "vesklib/edgeapp/lifecycle.h"
#include "vesklib/json/read.h"
#include "vesklib/json/writer.h"
#include "vesklib/vesktype/primevesk/site.h"

namespace lumetra {

struct Login {
  std::string Username;
  std::string Password;
  bool Encrypted = false;
};

struct SetTokens {
  std::string AccessToken;
  std::string RefreshToken;
  bool Encrypted = false;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string Scope;
};

struct AuthStatus {
  std::string Status;
  std::string ErrorText;
  std::string ErrorCode;
};

struct ConfigReport {
  std::string OpStatus;
  vesk::edgeapp::AppStates AppState;
};

struct SiteMeta {
  std::string MeterId;
};

// {"structure": site, "metadata": {"meter_id": ...}}
struct SiteExtended {
  const vesk::primevesk::Site* Site = nullptr;
  SiteMeta Metadata;
};

vesk::Status ReadInto(const vesk::json::JsonValue& v, Login& out);
vesk::Status ReadInto(const vesk::json::JsonValue& v, SetTokens& out);
void WriteJson(vesk::json::Writer& w, const Login& r);
void WriteJson(vesk::json::Writer& w, const SetTokens& r);
void WriteJson(vesk::json::Writer& w, const AuthStatus& r);
void WriteJson(vesk::json::Writer& w, const ConfigReport& r);
void WriteJson(vesk::json::Writer& w, const SiteExtended& r);

}  // namespace lumetra
