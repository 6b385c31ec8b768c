#include "platform/ui/components.h"

#include <algorithm>
#include <cctype>

#include "platform/exception.h"
#include "platform/files.h"

namespace kel::ui {

namespace {

// Gives nullptr instead of throwing, so that components can be built, changed and destroyed with
// no window system set up.
Backend* CurrentBackend() { return Application().HasBackend() ? &Application().GetBackend() : nullptr; }

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The extension of the file name without its dot, as written; empty when there is none.
std::string ExtensionOf(const std::string& path) {
  size_t name_start = path.find_last_of("\\/:");
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  size_t dot = path.rfind('.');
  // A dot in a folder name does not count: "C:\\v1.2\\logo" has no extension. A name that begins
  // with its only dot does: ".bmp" gives "bmp".
  if (dot == std::string::npos || dot < name_start) return "";
  return path.substr(dot + 1);
}

// Appends text to lines, broken at CR LF as a multi-line edit breaks it.
void AppendSplit(std::vector<std::string>& lines, const std::string& text) {
  size_t start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // The rest is added even when empty, so an empty text gives one empty line and "a\r\n" gives "a"
  // and an empty line.
  lines.push_back(text.substr(start));
}

}  // namespace

// ---- TControl ----

TControl::TControl(TForm& owner, ControlKind kind, std::string name, TBounds bounds)
    : Bounds(bounds),
      Color(kind == ControlKind::Memo || kind == ControlKind::MaskEdit ? clWindow : clBtnFace),
      owner_(owner),
      kind_(kind),
      name_(std::move(name)) {
  // The form keeps a plain pointer and does not own the control. The destructor uses the form
  // again, so the form must outlive its controls.
  owner_.Register(this);
}

TControl::~TControl() {
  // The derived part of the control is already gone here, so the backend may use only what
  // TControl itself holds, such as Peer and Name.
  if (Backend* backend = CurrentBackend()) backend->ControlDestroyed(*this);
  owner_.Unregister(this);
}

void TControl::SetHint(const std::string& hint) {
  hint_ = hint;
  Changed();
}

void TControl::Changed() {
  if (Backend* backend = CurrentBackend()) backend->ControlChanged(*this);
}

// ---- TLabel, TMemo, TGauge, TButton, TMaskEdit ----

void TLabel::SetCaption(const std::string& caption) {
  caption_ = caption;
  Changed();
}

void TMemo::Add(const std::string& line) {
  AppendSplit(lines_, line);
  Changed();
}

void TMemo::Clear() {
  lines_.clear();
  // Counted before Changed, so that the backend already sees the new count when it compares.
  ++resets_;
  Changed();
}

void TMemo::SetLines(const std::vector<std::string>& lines) {
  lines_.clear();
  for (const std::string& line : lines) AppendSplit(lines_, line);
  ++resets_;
  Changed();
}

std::string TMemo::Text() const {
  std::string text;
  for (const std::string& line : lines_) text += line + "\r\n";
  return text;
}

void TGauge::SetPercent(int64_t percent) {
  // The range is tested on the 64-bit value, before the cast to int could cut a large number down
  // to a valid-looking one.
  if (percent < 0 || percent > 100 || percent == percent_) return;
  percent_ = static_cast<int>(percent);
  ++redraws_;
  Changed();
}

void TButton::SetCaption(const std::string& caption) {
  caption_ = caption;
  Changed();
}

void TButton::Click() {
  if (OnClick) OnClick();
  // ModalResult is read after OnClick has run, so a handler can set it to mrNone to keep the
  // window open. Otherwise it replaces a result that the handler gave the form, for example
  // through Close.
  if (ModalResult != mrNone && Owner().InModal()) Owner().SetModalResult(ModalResult);
}

void TMaskEdit::SetText(const std::string& text) {
  // Stops the echo when the same text is set again: the backend is not told about a text that the
  // control already holds.
  if (text == text_) return;
  text_ = text;
  Changed();
}

void TMaskEdit::SetPasswordChar(char c) {
  password_char_ = c;
  Changed();
}

// ---- TImage ----

void TImage::SetPicture(TPicture picture) {
  picture_ = std::move(picture);
  Changed();
}

TPictureKind PictureKindOf(const std::string& file_name) {
  const std::string kind = LowerCase(ExtensionOf(file_name));
  if (kind == "jpg" || kind == "jpeg") return TPictureKind::Jpeg;
  if (kind == "bmp") return TPictureKind::Bmp;
  if (kind == "ico" || kind == "emf" || kind == "wmf") return TPictureKind::NotShown;
  return TPictureKind::Unknown;
}

void TImage::LoadFromFile(const std::string& path) {
  const TPictureKind kind = PictureKindOf(path);
  if (kind == TPictureKind::Unknown) throw Exception("Unknown picture file extension (." + ExtensionOf(path) + ")");
  const std::string bytes = ReadWholeFile(path);
  if (kind == TPictureKind::NotShown) {
    throw EPictureNotShown("Pictures of the kind ." + ExtensionOf(path) + " cannot be shown: " + path);
  }
  const auto data = reinterpret_cast<const uint8_t*>(bytes.data());
  SetPicture(kind == TPictureKind::Jpeg ? DecodeJpeg(data, bytes.size()) : DecodeBmp(data, bytes.size()));
}

// ---- TForm ----

TForm::TForm(std::string name, std::string caption, TBounds bounds, bool client_size)
    : Bounds(bounds), ClientSize(client_size), name_(std::move(name)), caption_(std::move(caption)) {}

TForm::~TForm() {
  if (Backend* backend = CurrentBackend()) backend->FormDestroyed(*this);
}

void TForm::SetCaption(const std::string& caption) {
  caption_ = caption;
  if (Backend* backend = CurrentBackend()) backend->FormChanged(*this);
}

void TForm::Show() {
  visible_ = true;
  if (Backend* backend = CurrentBackend()) backend->FormShown(*this);
}

void TForm::Hide() {
  visible_ = false;
  if (Backend* backend = CurrentBackend()) backend->FormHidden(*this);
}

void TForm::Close() {
  if (in_modal_) {
    // Only the result is set here; the loop in ShowModal sees it after the current message and
    // hides the window itself.
    modal_result_ = mrCancel;
  } else {
    Hide();
  }
}

TModalResult TForm::ShowModal() {
  Backend& backend = Application().GetBackend();
  // The old result must be cleared and in_modal_ set before Show and ModalStarted, because the
  // backend may already answer the window inside these calls. Clearing later would lose that
  // answer.
  modal_result_ = mrNone;
  in_modal_ = true;
  Show();
  backend.ModalStarted(*this);
  // A terminating application lets a modal window flash up and closes it as cancelled;
  // a quit request taken inside the loop does the same.
  while (modal_result_ == mrNone && visible_) {
    if (Application().Terminated()) break;
    backend.WaitMessage();
    // WaitMessage is called directly, not through ProcessMessages, so a posted quit request has to
    // be taken here for the next test to notice it.
    Application().TakeQuitRequest();
  }
  // Covers a window hidden without a result. Termination wins even over a button: mrOk becomes
  // mrCancel when the application is terminating.
  if (modal_result_ == mrNone || Application().Terminated()) modal_result_ = mrCancel;
  in_modal_ = false;
  Hide();
  return modal_result_;
}

TControl* TForm::FindControl(const std::string& name) const {
  for (TControl* control : controls_) {
    if (control->Name() == name) return control;
  }
  return nullptr;
}

void TForm::Register(TControl* control) { controls_.push_back(control); }

void TForm::Unregister(TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
}

// ---- TApplication ----

Backend& TApplication::GetBackend() {
  if (!backend_) throw Exception("No window system has been set up");
  return *backend_;
}

void TApplication::SetBackend(std::unique_ptr<Backend> backend) { backend_ = std::move(backend); }

void TApplication::ProcessMessages() {
  if (backend_) backend_->ProcessMessages();
  // Taken after the events, so a quit request posted by one of their handlers counts in the same
  // call.
  TakeQuitRequest();
}

void TApplication::TakeQuitRequest() {
  if (!quit_posted_) return;
  quit_posted_ = false;
  // Posting and terminating are separate flags: this one stays set until Reset, so later modal
  // windows are cancelled as well.
  terminated_ = true;
}

TApplication& Application() {
  // Never destroyed: windows may still be torn down while the program exits.
  static TApplication* application = new TApplication;
  return *application;
}

// ---- TFolderDialog ----

bool TFolderDialog::Execute() {
  std::string path;
  // The path goes into a local first, so cancelling leaves Directory as it was.
  if (!Application().GetBackend().SelectFolder(Title, path)) return false;
  Directory = path;
  return true;
}

}  // namespace kel::ui
