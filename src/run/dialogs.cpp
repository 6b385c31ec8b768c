#include "run/dialogs.h"

#include "forms/layouts.h"

namespace kel {

TInputForm::TInputForm()
    : ui::TForm("InputForm", "InputForm", forms::kInputFormBounds, /*client_size=*/false),
      ePass(*this, "ePass", forms::kPassBounds),
      btnOK(*this, "btnOK", forms::kOkBounds),
      btnCancel(*this, "btnCancel", forms::kInputCancelBounds),
      lPrompt(*this, "lPrompt", forms::kPromptBounds) {
  Icon = &forms::WindowIcon();
  ePass.TabOrder = 0;
  ePass.Color = ui::clWindow;
  // Only a starting state: ShowInputForm sets '\0' instead when the answer is not a password.
  ePass.SetPasswordChar('*');
  btnOK.SetCaption("OK");
  btnOK.Default = true;
  // ShowInputForm takes the typed text only on mrOk; another result gives an empty answer.
  btnOK.ModalResult = ui::mrOk;
  btnOK.TabOrder = 1;
  btnCancel.SetCaption("Cancel");
  btnCancel.Cancel = true;
  btnCancel.ModalResult = ui::mrCancel;
  btnCancel.TabOrder = 2;
}

TMessageForm::TMessageForm()
    : ui::TForm("MessageForm", "Message", forms::kMessageFormBounds, /*client_size=*/false),
      mText(*this, "mText", forms::kMessageTextBounds) {
  mText.Border = false;
  mText.Color = ui::clBtnFace;
  mText.TabOrder = 0;
}

void TMessageForm::SetLines(const std::vector<std::string>& lines) {
  mText.Clear();
  for (const std::string& line : lines) mText.Add(line);
}

}  // namespace kel
