// The payload and reply records of the app-management commands. Plain value types; each one's JSON form (every key always
// written, in the listed order) is the JsonFields list beside it.
#pragma once

#include <cstdint>
#include <string>

#include "vesklib/edgeapp/lifecycle.h"
#include "vesklib/json/record.h"

namespace lumetra {

struct Login {
  std::string Username;
  std::string Password;
  bool Encrypted = false;
};
constexpr auto JsonFields(std::type_identity<Login>) {
  namespace json = vesk::json;
  return json::Record<Login>("Login", json::Field("username", &Login::Username),
                             json::Field("password", &Login::Password), json::Field("encrypted", &Login::Encrypted));
}

struct SetTokens {
  std::string AccessToken;
  std::string RefreshToken;
  bool Encrypted = false;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string Scope;
};
constexpr auto JsonFields(std::type_identity<SetTokens>) {
  namespace json = vesk::json;
  using R = SetTokens;
  return json::Record<R>("SetTokens", json::Field("access_token", &R::AccessToken),
                         json::Field("refresh_token", &R::RefreshToken), json::Field("encrypted", &R::Encrypted),
                         json::Field("token_type", &R::TokenType), json::Field("expires_in", &R::ExpiresIn),
                         json::Field("scope", &R::Scope));
}

struct AuthStatus {
  std::string Status;
  std::string ErrorText;
  std::string ErrorCode;
};
constexpr auto JsonFields(std::type_identity<AuthStatus>) {
  namespace json = vesk::json;
  return json::Record<AuthStatus>("AuthStatus", json::Field("status", &AuthStatus::Status),
                                  json::Field("error_text", &AuthStatus::ErrorText),
                                  json::Field("error_code", &AuthStatus::ErrorCode));
}

// The two error members are there only when the configuration could not be saved, so
// the reply of every good configuration keeps its form.
struct ConfigReport {
  std::string OpStatus;
  vesk::edgeapp::AppStates AppState;
  std::string ErrorCode;
  std::string ErrorText;
};
constexpr auto JsonFields(std::type_identity<ConfigReport>) {
  namespace json = vesk::json;
  return json::Record<ConfigReport>("ConfigReport", json::Field("op_status", &ConfigReport::OpStatus),
                                    json::Field("app_state", &ConfigReport::AppState),
                                    json::OmitEmpty("error_code", &ConfigReport::ErrorCode),
                                    json::OmitEmpty("error_text", &ConfigReport::ErrorText));
}

}  // namespace lumetra
