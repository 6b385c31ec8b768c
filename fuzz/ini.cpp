// Fuzzes both INI readers on the same text: the in-memory reader of the server's files
// (version.kel, messages.ini, hashes.ini), asked for every key that the run reads, and the
// profile functions on a "language.ini" of that text, which must add the missing defaults
// without changing a key that is present, and give back a value that they wrote.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "memory_folder.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "run/texts.h"
#include "support/temp_dir.h"

namespace {

const char* const kServerKeys[] = {
    "Version", "Versionname", "FileSuffix", "Auth", "Shardinfo", "Banner", "Popup", "EnableDownloadResume",
    "PatcherVersion", "PatchMessages", "Hashes", "ShowPatcherOnlyForPatches", "1", "2", "10", "",
};

// What reading a written value gives: line breaks were written as blanks.
std::string AsRead(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

void ReadServerFile(const std::string& text) {
  const kel::TMemIniFile ini = kel::TMemIniFile::FromText(text);
  for (const char* section : {"KEL", "kel", "Patch"}) {
    for (const char* key : kServerKeys) {
      (void)ini.ReadString(section, key, "default");
      (void)ini.ReadInteger(section, key, -7);
    }
  }
}

// A few of the defaults that the window's creation adds to "language.ini", those whose
// texts end in a blank among them: with all of them an input would cost milliseconds.
std::vector<kel::TLanguageDefault> SomeDefaults() {
  std::vector<kel::TLanguageDefault> some;
  for (const kel::TLanguageDefault& d : kel::LanguageDefaults()) {
    if (some.size() < 4 || (!d.German.empty() && d.German.back() == ' ')) some.push_back(d);
  }
  return some;
}

void CheckLanguageFile(const std::string& path, const std::string& text) {
  static const std::vector<kel::TLanguageDefault> defaults = SomeDefaults();
  static const std::string kMissing("\0missing", 8);
  kel::test::WriteFile(path, text);
  kel::TIniFile language(path);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> before;
  for (const kel::TLanguageDefault& d : defaults) {
    pairs.emplace_back(d.English, d.German);
    before.push_back(language.ValueExists("Language", d.English) ? language.ReadString("Language", d.English, "")
                                                                 : kMissing);
  }
  language.WriteMissing("Language", pairs);
  for (size_t i = 0; i < defaults.size(); ++i) {
    const std::string expected = before[i] == kMissing ? defaults[i].German : before[i];
    if (language.ReadString("Language", defaults[i].English, kMissing) != expected) std::abort();
  }
  // The text's last bytes as a value for a key that may or may not be there.
  const std::string value = text.substr(text.size() - std::min<size_t>(text.size(), 40));
  language.WriteString("Language", "Patch installed", value);
  if (language.ReadString("Language", "Patch installed", kMissing) != AsRead(value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<kel::test::TempDir> dir = kel::fuzz::MemoryFolder();
  static bool ready = (kel::SetSyncToDiskForTests(false), true);
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ReadServerFile(text);
  CheckLanguageFile(dir->Path() + "language.ini", text);
  return 0;
}
