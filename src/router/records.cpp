/*
 * Reads login and token payloads from JSON and writes these and the reply records back, with the
 * keys spelled out by hand, so a renamed key must change in the reader, the writer and the
 * record's JsonFields list together.
 */
#include "src/router/records.h"

namespace lumetra {

using vesk::json::FieldReader;

vesk::Status ReadInto(const vesk::json::JsonValue& v, Login& out) {
  // One reader carries the outcome through the chain, so the status is taken once, after the last
  // field.
  return FieldReader(v, "Login")("username", out.Username)("password", out.Password)("encrypted", out.Encrypted)
      .status();
}

vesk::Status ReadInto(const vesk::json::JsonValue& v, SetTokens& out) {
  return FieldReader(v, "SetTokens")("access_token", out.AccessToken)("refresh_token", out.RefreshToken)(
             "encrypted", out.Encrypted)("token_type", out.TokenType)("expires_in", out.ExpiresIn)("scope", out.Scope)
      .status();
}

void WriteJson(vesk::json::Writer& w, const Login& r) {
  w.BeginObject().Member("username", r.Username).Member("password", r.Password).Member("encrypted", r.Encrypted);
  w.EndObject();
}

void WriteJson(vesk::json::Writer& w, const SetTokens& r) {
  w.BeginObject()
      .Member("access_token", r.AccessToken)
      .Member("refresh_token", r.RefreshToken)
      .Member("encrypted", r.Encrypted)
      .Member("token_type", r.TokenType)
      .Member("expires_in", r.ExpiresIn)
      .Member("scope", r.Scope)
      .EndObject();
}

void WriteJson(vesk::json::Writer& w, const AuthStatus& r) {
  w.BeginObject()
      .Member("status", r.Status)
      .Member("error_text", r.ErrorText)
      .Member("error_code", r.ErrorCode)
      .EndObject();
}

void WriteJson(vesk::json::Writer& w, const ConfigReport& r) {
  // The key is left open here; the nested record's own writer must supply its value before the
  // object ends.
  w.BeginObject().Member("op_status", r.OpStatus).Key("app_state");
  WriteJson(w, r.AppState);
  w.EndObject();
}

void WriteJson(vesk::json::Writer& w, const SiteExtended& r) {
  w.BeginObject().Key("structure");
  // A null Site still yields "structure": null, so the key is present either way and never lacks a
  // value.
  if (r.Site != nullptr) {
    vesk::primevesk::WriteJson(w, *r.Site);
  } else {
    w.Null();
  }
  w.Key("metadata").BeginObject().Member("meter_id", r.Metadata.MeterId).EndObject();
  w.EndObject();
}

}  // namespace lumetra
