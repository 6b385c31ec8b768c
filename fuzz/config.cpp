// Fuzzes the config.xml reader: any bytes load without a failure, and what was read, with
// one value changed to hold the text's last bytes, survives a write and a second load
// unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "memory_folder.h"
#include "platform/files.h"
#include "run/config.h"
#include "support/temp_dir.h"

namespace {

// Tabs and line breaks come back as blanks; every other byte unchanged.
std::string AsReread(std::string s) {
  for (char& c : s) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<kel::test::TempDir> dir = kel::fuzz::MemoryFolder();
  static bool ready = (kel::SetSyncToDiskForTests(false), true);
  (void)ready;
  const std::string path = dir->Path() + "config.xml";
  const std::string text(reinterpret_cast<const char*>(data), size);
  kel::test::WriteFile(path, text);
  kel::TConfig config;
  config.LoadFromFile(path);
  for (const char* key : {"UOPath", "Version", "Servername", "SecToWaitAfterPatching"}) {
    (void)config.ReadString(key);
    (void)config.ReadInteger(key);
  }
  const std::string key = config.Items().empty() ? "UOPath" : config.Items().front()->Key;
  config.WriteString(key, config.ReadString(key) + text.substr(text.size() - std::min<size_t>(text.size(), 24)));
  kel::TConfig reread;
  reread.LoadFromFile(path);
  if (reread.Items().size() != config.Items().size()) std::abort();
  for (size_t i = 0; i < config.Items().size(); ++i) {
    if (AsReread(config.Items()[i]->Key) != reread.Items()[i]->Key) std::abort();
    if (AsReread(config.Items()[i]->Value) != reread.Items()[i]->Value) std::abort();
  }
  return 0;
}
