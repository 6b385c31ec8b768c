// A patcher on the headless backend in a temporary program folder, with a game folder
// stored as UOPath and, on request, the run's data-file cache. It sets the globals Config
// and Patcher for its lifetime.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/file_cache.h"
#include "platform/ui/headless.h"
#include "run/config.h"
#include "run/patcher.h"
#include "support/temp_dir.h"

namespace kel::test {

class TestPatcher {
 public:
  // config_xml: the text of config.xml before the window is created; empty: one that holds
  // only UOPath = the game folder.
  // prepare runs before the window is created, with the program folder (for files that
  // the creation handler reads).
  explicit TestPatcher(const std::string& config_xml = "",
                       const std::function<void(const std::string& program_dir)>& prepare = nullptr);
  ~TestPatcher();

  std::string ProgramDir() const { return program_.Path(); }
  std::string GameDir() const { return game_.Path(); }
  ui::HeadlessBackend& Ui() { return *ui_; }
  TPatcher& Window() { return *patcher_; }
  TConfig& Cfg() { return *config_; }
  // Creates the run's data-file cache on the game folder (as the set-up of a patching run does).
  TFileCache& Cache();

  void WriteGameFile(const std::string& name, const std::string& bytes);
  std::string ReadGameFile(const std::string& name) const;
  std::vector<std::string> LogLines() const;  // "log.txt"
  std::vector<std::string> MemoLines() const { return patcher_->Memo.Lines(); }

 private:
  TempDir program_;
  TempDir game_;
  ui::HeadlessBackend* ui_ = nullptr;
  std::unique_ptr<TConfig> config_;
  std::unique_ptr<TPatcher> patcher_;
};

// The config.xml text of a list of (key, value) pairs, as the store writes it.
std::string ConfigXml(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kel::test
