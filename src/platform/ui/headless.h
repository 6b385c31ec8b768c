// The headless backend: windows that exist only in memory. Tests read the components'
// state directly and script the user through the hooks below.
#pragma once
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/components.h"

namespace kel::ui {

class HeadlessBackend : public Backend {
 public:
  // Answers of the folder dialog, in order; nullopt, or no answer left, is a cancel.
  std::deque<std::optional<std::string>> FolderAnswers;
  std::vector<std::string> FolderTitles;  // the title of every dialog shown
  // Answers a modal window when its loop starts: set what the user typed on the form's
  // controls and return the button's result (or click a button and return mrNone).
  // A modal window still without a result after the hook, or shown without a hook, is
  // cancelled; one shown while the application terminates is cancelled without asking.
  std::function<TModalResult(TForm&)> OnModal;
  // Called at every processing of pending messages with its 1-based count; a test clicks
  // a button or closes a window here.
  std::function<void(int)> OnProcessMessages;
  int ProcessCount = 0;
  // Names of the modal windows shown, in order, those that flash up and close at once
  // while the application terminates included.
  std::vector<std::string> ModalForms;

  void ProcessMessages() override;
  void WaitMessage() override;
  void FormShown(TForm&) override {}
  void FormHidden(TForm& form) override;
  void FormDestroyed(TForm& form) override;
  void FormChanged(TForm&) override {}
  void ControlChanged(TControl&) override {}
  void ControlDestroyed(TControl&) override {}
  void ModalStarted(TForm& form) override;
  bool SelectFolder(const std::string& title, std::string& path) override;

 private:
  void Forget(TForm& form);
  std::vector<TForm*> modal_;  // the running modal loops, innermost last
};

// Installs a fresh headless backend on the application object and returns it.
HeadlessBackend& UseHeadlessBackend();

}  // namespace kel::ui
