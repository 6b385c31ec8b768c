// The prompt window for user name and password, and the popup window for the server's
// message. Both are shown modally.
#pragma once
#include <string>
#include <vector>

#include "platform/ui/components.h"

namespace kel {

class TInputForm : public ui::TForm {
 public:
  TInputForm();
  ui::TMaskEdit ePass;
  ui::TButton btnOK;
  ui::TButton btnCancel;
  ui::TLabel lPrompt;
};

class TMessageForm : public ui::TForm {
 public:
  TMessageForm();
  // Replaces the lines of the text by the list.
  void SetLines(const std::vector<std::string>& lines);
  ui::TMemo mText;
};

}  // namespace kel
