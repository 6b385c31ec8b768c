// An installer context without a window, for tests, fuzz targets and benchmarks: the
// installer runs against a game folder and a data-file cache of its own. Texts are their
// English keys. What the installer reports (log lines, messages, the bar, the step text,
// message processing) is counted and its last value kept; whole lines are kept only while
// KeepLines is set, so a fuzz target running millions of inputs does not grow.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/file_cache.h"
#include "installer/install_context.h"
#include "support/temp_dir.h"

namespace kel::test {

class TestInstallContext : public TInstallContext {
 public:
  // On a new temporary game folder of its own, removed with the context.
  TestInstallContext();
  // On an existing game folder, which ends with "/" and stays when the context goes.
  explicit TestInstallContext(std::string game_folder);
  // Closes the cache's files; failures to close are dropped.
  ~TestInstallContext() override;
  TestInstallContext(const TestInstallContext&) = delete;
  TestInstallContext& operator=(const TestInstallContext&) = delete;

  const std::string& GameDir() const { return game_; }

  // The cache's own lines ("Öffne <name>." and "<name> geöffnet.") arrive here too.
  void Log(const std::string& line) override;
  TFileCache& FileCache() override { return *cache_; }
  std::string FileSuffix() const override { return Suffix; }
  std::string Translate(const std::string& english) const override { return english; }
  void AddMessage(const std::string& line) override;
  // Every call is counted; Progress takes only values from 0 to 100, as the bar does.
  void SetProgress(int64_t percent) override;
  void SetStepText(const std::string& text) override;
  void ProcessMessages() override;
  bool Cancelled() const override { return Cancel; }

  // Zeroes the counts and forgets the lines and last values; the settings stay.
  void ClearReports();

  // Settings.
  std::string Suffix = "kel";
  bool Cancel = false;
  bool KeepLines = true;
  // Runs at each processing of messages, once it is counted: where a test clicks cancel.
  std::function<void()> OnProcessMessages;

  // Reports.
  int64_t LogCount = 0;
  std::string LastLog;
  std::vector<std::string> LogLines;
  int64_t MessageCount = 0;
  std::string LastMessage;
  std::vector<std::string> Messages;
  int64_t ProgressCount = 0;
  int64_t Progress = -1;  // -1 until a value from 0 to 100 arrives
  int64_t StepTextCount = 0;
  std::string StepText;
  int64_t ProcessMessagesCount = 0;

 private:
  std::unique_ptr<TempDir> own_folder_;
  std::string game_;
  std::unique_ptr<TFileCache> cache_;
};

}  // namespace kel::test
