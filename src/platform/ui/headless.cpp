/*
 * Stands in for a user: each modal form started is logged and stacked, OnModal may answer it at
 * once, and WaitMessage cancels the innermost one left without a result. Hiding or destroying a
 * form unstacks it.
 */
#include "platform/ui/headless.h"

#include <algorithm>
#include <memory>

namespace kel::ui {

void HeadlessBackend::ProcessMessages() {
  ++ProcessCount;
  if (OnProcessMessages) OnProcessMessages(ProcessCount);
}

// Nobody is there to answer: the innermost modal window that still waits is cancelled,
// so a modal loop never hangs.
void HeadlessBackend::WaitMessage() {
  if (modal_.empty()) return;
  TForm* form = modal_.back();
  if (form->InModal() && form->ModalResultValue() == mrNone) form->SetModalResult(mrCancel);
}

void HeadlessBackend::ModalStarted(TForm& form) {
  ModalForms.push_back(form.Name());
  modal_.push_back(&form);
  if (!OnModal || Application().Terminated()) return;
  TModalResult result = OnModal(form);
  // A hook that clicked a button may have ended the modal state already, so that outcome is kept.
  if (result != mrNone && form.InModal()) form.SetModalResult(result);
}

void HeadlessBackend::FormHidden(TForm& form) { Forget(form); }
void HeadlessBackend::FormDestroyed(TForm& form) { Forget(form); }

// Drops every entry for the form, leaving no dangling pointer; a form never stacked changes
// nothing.
void HeadlessBackend::Forget(TForm& form) { modal_.erase(std::remove(modal_.begin(), modal_.end(), &form), modal_.end()); }

bool HeadlessBackend::SelectFolder(const std::string& title, std::string& path) {
  FolderTitles.push_back(title);
  if (FolderAnswers.empty()) return false;
  std::optional<std::string> answer = std::move(FolderAnswers.front());
  FolderAnswers.pop_front();
  if (!answer) return false;
  path = *answer;
  return true;
}

HeadlessBackend& UseHeadlessBackend() {
  auto backend = std::make_unique<HeadlessBackend>();
  // Taken before the move empties the pointer; valid while the application keeps this backend.
  HeadlessBackend& result = *backend;
  Application().SetBackend(std::move(backend));
  return result;
}

}  // namespace kel::ui
