// Logging in before a patch when the server asks for it: user name and password digest
// from the configuration or the prompt, three attempts, the session id from the cookie.
#include "platform/md5.h"
#include "run/config.h"
#include "run/dialogs.h"
#include "run/patcher.h"
#include "run/run_state.h"
#include "run/utilities.h"

namespace kel {

namespace {

// Only the digest of the typed password is kept; the typed text goes nowhere else.
std::string PasswordDigest(const std::string& typed) { return LowerCase(Md5ToHex(Md5OfString(typed))); }

}  // namespace

std::string TPatcher::AskInput(const std::string& caption, const std::string& prompt, const std::string& default_answer,
                               bool password) {
  std::string answer = default_answer;
  ShowInputForm(caption, prompt, password, answer);
  return answer;
}

void TPatcher::ShowInputForm(const std::string& caption, const std::string& prompt, bool password,
                             std::string& answer) {
  TInputForm form;
  form.SetCaption(caption);
  form.lPrompt.SetCaption(prompt);
  form.ePass.SetText(answer);
  form.ePass.SetPasswordChar(password ? '*' : '\0');
  ui::TModalResult result = form.ShowModal();
  answer = result == ui::mrOk ? form.ePass.Text() : std::string();
}

void TPatcher::CookieManNewCookie(const std::string& cookie_text, bool&) {
  // The session id is the text from the eleventh character up to the first ";": the value
  // of a cookie whose name has nine characters.
  size_t semicolon = cookie_text.find(';');
  size_t p = semicolon == std::string::npos ? 0 : semicolon + 1;
  FSessionId = p > 11 ? cookie_text.substr(10, p - 11) : std::string();
}

void TPatcher::Login(TRunState& run) {
  auto ask_user = [this] {
    Config->WriteString("Username", AskInput(Translate("Please type in your username"), "Username:", "", false));
  };
  auto ask_password = [this] {
    Config->WriteString("Password",
                        PasswordDigest(AskInput(Translate("Please type in your password"), "Passwort:", "", true)));
  };
  if (Config->ReadString("Username").empty()) ask_user();
  if (Config->ReadString("Password").empty()) ask_password();
  FSessionId = "0";
  for (int attempt = 1;; ++attempt) {
    HTTP.Request.ContentRangeStart = 0;
    HTTP.Get(Config->ReadString("Servername") + "patcher.php?action=authenticate&user=" +
             PercentEncode(Config->ReadString("Username")) + "&password=" +
             PercentEncode(Config->ReadString("Password")));
    if (HTTP.Response.Header("patcher-auth") == "ok") return;
    Memo.Add(Translate("Wrong login or password"));
    if (attempt == 3) AbortRun(run, nullptr, /*close_window=*/true);
    ask_user();
    ask_password();
  }
}

}  // namespace kel
