// Fuzzes the config.xml reader: any bytes load without a failure, and what was read
// survives a write and a second load unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "run/config.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kel::test::TempDir dir;
  const std::string path = dir.Path() + "config.xml";
  kel::test::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));
  kel::TConfig config;
  config.LoadFromFile(path);
  for (const char* key : {"UOPath", "Version", "Servername", "SecToWaitAfterPatching"}) {
    (void)config.ReadString(key);
    (void)config.ReadInteger(key);
  }
  if (config.Items().empty()) return 0;
  std::string first_key = config.Items().front()->Key;
  config.WriteString(first_key, config.ReadString(first_key));
  kel::TConfig reread;
  reread.LoadFromFile(path);
  if (reread.Items().size() != config.Items().size()) std::abort();
  for (size_t i = 0; i < config.Items().size(); ++i) {
    // Tabs and line breaks come back as blanks; every other byte unchanged.
    auto normal = [](std::string s) {
      for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
      return s;
    };
    if (normal(config.Items()[i]->Key) != reread.Items()[i]->Key) std::abort();
    if (normal(config.Items()[i]->Value) != reread.Items()[i]->Value) std::abort();
  }
  return 0;
}
