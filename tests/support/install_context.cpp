/*
 * Records the installer's reports in plain members that tests read directly, and owns the file
 * cache the installer works through. The cache is built on this object and logs into it, so it is
 * created once the game folder is known and closed before that folder is removed. Counters go up
 * with every call, whatever the settings.
 */
#include "support/install_context.h"

#include <exception>

namespace kel::test {

TestInstallContext::TestInstallContext() : own_folder_(std::make_unique<TempDir>()) {
  // The other constructor leaves own_folder_ null, which is why its folder stays.
  game_ = own_folder_->Path();
  cache_ = std::make_unique<TFileCache>(game_, *this);
}

TestInstallContext::TestInstallContext(std::string game_folder) : game_(std::move(game_folder)) {
  cache_ = std::make_unique<TFileCache>(game_, *this);
}

TestInstallContext::~TestInstallContext() {
  // Each failing close forgets its file, so this ends; the cache then has nothing left
  // to raise from its destructor, and the folder can go.
  while (cache_->Count() > 0) {
    try {
      cache_->CloseAll();
    } catch (const std::exception&) {
    }
  }
  cache_.reset();
}

void TestInstallContext::Log(const std::string& line) {
  ++LogCount;
  LastLog = line;
  if (KeepLines) LogLines.push_back(line);
}

void TestInstallContext::AddMessage(const std::string& line) {
  ++MessageCount;
  LastMessage = line;
  if (KeepLines) Messages.push_back(line);
}

void TestInstallContext::SetProgress(int64_t percent) {
  ++ProgressCount;
  // A call with 101 raises ProgressCount but leaves Progress at its last value.
  if (percent >= 0 && percent <= 100) Progress = percent;
}

void TestInstallContext::SetStepText(const std::string& text) {
  ++StepTextCount;
  StepText = text;
}

void TestInstallContext::ProcessMessages() {
  ++ProcessMessagesCount;
  // Tested first because calling an empty std::function throws.
  if (OnProcessMessages) OnProcessMessages();
}

void TestInstallContext::ClearReports() {
  LogCount = MessageCount = ProgressCount = StepTextCount = ProcessMessagesCount = 0;
  LastLog.clear();
  LastMessage.clear();
  StepText.clear();
  LogLines.clear();
  Messages.clear();
  // Not 0, which is a percentage the installer can report.
  Progress = -1;
}

}  // namespace kel::test
