/*
 * Assembles a patcher in stages whose order matters: folders and headless backend first, then
 * config.xml, then the prepare hook, and after that the configuration and the window, each
 * published through its global. The destructor goes backwards, from the file cache to the folder
 * overrides. The cache is made when a test first asks for it, so tests that need none never open
 * one.
 */
#include "support/fixture.h"

#include "installer/power_arc.h"
#include "platform/files.h"
#include "platform/program_folder.h"

namespace kel::test {

std::string ConfigXml(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text = "<configuration>\r\n";
  for (const auto& [key, value] : pairs) text += "<config key=\"" + key + "\" value=\"" + value + "\" />\r\n";
  return text + "</configuration>\r\n";
}

TestPatcher::TestPatcher(const std::string& config_xml,
                         const std::function<void(const std::string& program_dir)>& prepare) {
  SetProgramFolderForTests(program_.Path());
  InitPowerArc();
  ui_ = &ui::UseHeadlessBackend();
  ui::Application().Reset();
  WriteFile(program_.Path() + "config.xml", config_xml.empty() ? ConfigXml({{"UOPath", game_.Path()}}) : config_xml);
  // config.xml is already on disk but not yet loaded, so the hook may also replace it.
  if (prepare) prepare(program_.Path());
  config_ = std::make_unique<TConfig>();
  Config = config_.get();
  config_->LoadFromFile(program_.Path() + "config.xml");
  patcher_ = std::make_unique<TPatcher>();
  Patcher = patcher_.get();
}

TestPatcher::~TestPatcher() {
  if (patcher_ && patcher_->FFileCache) {
    try {
      // The cache was built with a reference to the patcher, so it goes first. An exception
      // leaving this destructor would end the process, so it is dropped.
      delete patcher_->FFileCache;
    } catch (...) {
    }
    patcher_->FFileCache = nullptr;
  }
  patcher_.reset();
  Patcher = nullptr;
  config_.reset();
  Config = nullptr;
  SetProgramFolderForTests("");
  SetCaseInsensitiveFolder("");
}

TFileCache& TestPatcher::Cache() {
  if (!patcher_->FFileCache) {
    // As at the set-up of a patching run: the game folder's names ignore letter case.
    SetCaseInsensitiveFolder(GameFolder(*config_));
    patcher_->FFileCache = new TFileCache(GameFolder(*config_), *patcher_);
  }
  return *patcher_->FFileCache;
}

void TestPatcher::WriteGameFile(const std::string& name, const std::string& bytes) { WriteFile(game_.Path() + name, bytes); }
std::string TestPatcher::ReadGameFile(const std::string& name) const { return ReadFile(game_.Path() + name); }
std::vector<std::string> TestPatcher::LogLines() const { return ReadLines(program_.Path() + "log.txt"); }

}  // namespace kel::test
