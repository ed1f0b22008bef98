// The app manifest file, loaded over a fresh manifest the way the service loads it.
// Property: a manifest that loaded is written as valid JSON that loads to the same text.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.h"
#include "vesklib/edgeapp/manifest.h"
#include "vesklib/json/read.h"
#include "vesklib/json/value.h"
#include "vesklib/json/writer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

namespace {

std::string Written(const vesk::edgeapp::Manifest& m) {
  std::string out;
  vesk::json::Writer w(out);
  WriteJson(w, m);
  return w.ok() ? out : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDir() + "/app-manifest.json";
  fuzz::WriteWholeFile(path, data, size);
  vesk::edgeapp::Manifest manifest = vesk::edgeapp::NewManifest();
  if (!manifest.LoadFromFile(path).ok()) return 0;
  const std::string first = Written(manifest);
  if (first.empty()) return 0;
  if (!vesk::json::IsValidJson(first)) fuzz::Fault("manifest written as invalid JSON", first);
  vesk::edgeapp::Manifest again = vesk::edgeapp::NewManifest();
  if (vesk::Status st = vesk::json::Unmarshal(first, again, vesk::json::NumberMode::kExactIntegers); !st.ok()) {
    fuzz::Fault("written manifest does not load", first);
  }
  if (Written(again) != first) fuzz::Fault("manifest does not load back the same", first);
  return 0;
}
