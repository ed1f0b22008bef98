// The configuration file: the input is data/config.json of a work directory, loaded the
// way start-up loads it. Property: values that loaded are written and read back equal.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.h"
#include "src/model/configs.h"
#include "vesklib/json/read.h"
#include "vesklib/json/writer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  fuzz::ScratchSubdir("data");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumetra::Configs configs(fuzz::ScratchDir());
  fuzz::WriteWholeFile(configs.path(), data, size);
  if (!configs.LoadFromFile().ok()) return 0;
  const lumetra::ConfigValues values = configs.Values();
  (void)values.WithoutSecrets();

  std::string text;
  vesk::json::Writer w(text);
  WriteJson(w, values);
  if (!w.ok()) fuzz::Fault("loaded values do not write", text);
  lumetra::ConfigValues back;
  if (vesk::Status st = vesk::json::Unmarshal(text, back); !st.ok()) fuzz::Fault("written file does not read", text);
  if (!(back == values)) fuzz::Fault("written file reads back different values", text);
  return 0;
}
