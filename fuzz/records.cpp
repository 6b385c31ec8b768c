// Fuzzes the record stream: the input is decompressed stream bytes, installed as a patch
// into a scratch game folder of small files. Every failure must be a clear exception, and
// nothing may be written outside the scratch program and game folders.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/file_stream.h"
#include "support/fixture.h"
#include "support/patch_builder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kel;
using namespace kel::test;

namespace {

void MakeGame(TestPatcher& t) {
  std::string index, data;
  for (int i = 0; i < 4; ++i) {
    index += IndexEntryBytes(static_cast<int32_t>(data.size()), 8, i);
    data += std::string(8, static_cast<char>('a' + i));
  }
  for (const char* family : {"artidx.mul", "gumpidx.mul", "soundidx.mul", "texidx.mul", "staidx0.mul", "anim.idx"})
    t.WriteGameFile(family, index);
  for (const char* file : {"art.mul", "gumpart.mul", "sound.mul", "texmaps.mul", "statics0.mul", "anim.mul"})
    t.WriteGameFile(file, data);
  t.WriteGameFile("map0.mul", std::string(196 * 64, '\1'));
  t.WriteGameFile("radarcol.mul", std::string(64, '\2'));
  t.WriteGameFile("animdata.mul", std::string(64, '\3'));
  t.WriteGameFile("tiledata.mul", std::string(1024, '\4'));
  fs::create_directory(t.GameDir() + "sub");
}

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The scratch folders are made inside `outside`, which must hold nothing else.
  static TempDir outside;
  static bool ready = (setenv("TMPDIR", outside.Path().c_str(), 1), SetSleepHookForTests([](uint32_t) {}), true);
  (void)ready;
  std::string patch = MakePatchFile(std::string(reinterpret_cast<const char*>(data), size));
  {
    TestPatcher t;
    MakeGame(t);
    t.Cache();
    const std::string patch_path = t.ProgramDir() + "patches/patch_1.kel";
    WriteFile(patch_path, patch);
    try {
      TFileStream file(patch_path, FileMode::OpenRead);
      t.Window().InstallPatch(file);
    } catch (const Exception&) {
    }
    for (const std::string& name : Entries(t.ProgramDir()))
      if (name != "config.xml" && name != "language.ini" && name != "log.txt" && name != "patches") std::abort();
    std::set<std::string> expected = {fs::path(t.ProgramDir()).parent_path().filename().string(),
                                      fs::path(t.GameDir()).parent_path().filename().string()};
    if (Entries(outside.Path()) != expected) std::abort();
  }
  return 0;
}
