/*
 * Loads the manifest from a JSON file into the record and carries free JSON values through as
 * text.
 */
#include "vesklib/edgeapp/manifest.h"

#include "vesklib/log/logger.h"
#include "vesklib/utils/file_utils.h"

namespace vesk::edgeapp {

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

void WriteJson(json::Writer& w, const JsonText& t) {
  if (t.text.empty()) {
    w.Null();
  } else {
    // The text goes out unchecked, so whoever fills it must supply one complete JSON value.
    w.Raw(t.text);
  }
}

Status ReadInto(const json::JsonValue& v, JsonText& out) {
  // Null becomes empty text, which WriteJson turns back into null.
  out.text = v.is_null() ? std::string() : json::ToJson(v);
  return {};
}

}  // namespace vesk::edgeapp
