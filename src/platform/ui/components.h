// The window components that the run is written against: forms with labels, memos,
// gradient gauges, images, buttons and masked edits, the application object and the
// folder dialog. Every component holds its state itself (texts in Windows-1252); a
// backend (FLTK for players, headless for tests) mirrors that state on the screen and
// supplies message processing, modal loops and the folder dialog. The run never knows
// which backend it has.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/exception.h"

namespace kel::ui {

class TForm;
class Backend;

enum TModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2 };

struct TBounds {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

enum class ControlKind { Label, Memo, Gauge, Image, Button, MaskEdit };

// RGB colours as 0xRRGGBB.
constexpr uint32_t clBtnFace = 0xF0F0F0;
constexpr uint32_t clSkyBlue = 0xA6CAF0;
constexpr uint32_t clHighlight = 0x0078D7;
constexpr uint32_t clWindow = 0xFFFFFF;

class TControl {
 public:
  TControl(TForm& owner, ControlKind kind, std::string name, TBounds bounds);
  virtual ~TControl();
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  ControlKind Kind() const { return kind_; }
  const std::string& Name() const { return name_; }
  TForm& Owner() const { return owner_; }
  TBounds Bounds;
  bool Enabled = true;
  int TabOrder = -1;
  uint32_t Color;  // clWindow for memos and edits, clBtnFace for the others, as in the form library
  int FontHeight = -11;  // pixels, negative as in the form descriptions ("MS Sans Serif")
  std::string Hint() const { return hint_; }
  void SetHint(const std::string& hint);

  // The backend's widget for this control; nullptr while the form has no window.
  void* Peer = nullptr;

 protected:
  void Changed();  // tells the backend that the state changed

 private:
  TForm& owner_;
  ControlKind kind_;
  std::string name_;
  std::string hint_;
};

// A label sized to its text (AutoSize), unless AutoSize is turned off.
class TLabel : public TControl {
 public:
  TLabel(TForm& owner, std::string name, TBounds bounds) : TControl(owner, ControlKind::Label, std::move(name), bounds) {}
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

 private:
  std::string caption_;
};

class TMemo : public TControl {
 public:
  TMemo(TForm& owner, std::string name, TBounds bounds) : TControl(owner, ControlKind::Memo, std::move(name), bounds) {}
  const std::vector<std::string>& Lines() const { return lines_; }
  // Appends a line; a text holding CR LF becomes several lines, as in a multi-line edit.
  void Add(const std::string& line);
  void Clear();
  void SetLines(const std::vector<std::string>& lines);
  // Every line followed by CR LF.
  std::string Text() const;
  // Counts the changes that were not appends (Clear, SetLines): a backend that mirrors
  // the lines only appends the new ones while this stays the same.
  uint64_t Resets() const { return resets_; }
  bool ReadOnly = false;
  bool VerticalScrollBar = false;
  bool WordWrap = true;
  bool Border = true;

 private:
  std::vector<std::string> lines_;
  uint64_t resets_ = 0;
};

// The gradient progress gauge: a percentage from 0 to 100; other values and a value equal
// to the present one are ignored.
class TGauge : public TControl {
 public:
  TGauge(TForm& owner, std::string name, TBounds bounds) : TControl(owner, ControlKind::Gauge, std::move(name), bounds) {}
  int Percent() const { return percent_; }
  void SetPercent(int64_t percent);
  uint32_t ForeColor = clSkyBlue;
  uint32_t MiddleColor = clHighlight;
  int Redraws() const { return redraws_; }

 private:
  int percent_ = 0;
  int redraws_ = 0;
};

// A decoded picture: Width x Height pixels, 3 bytes (R, G, B) each, row by row.
struct TPicture {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Rgb;
  bool Empty() const { return Width == 0 || Height == 0; }
};

// Decoders for the picture kinds the patcher shows. Throw Exception on damaged data.
TPicture DecodeJpeg(const uint8_t* data, size_t size);
TPicture DecodeBmp(const uint8_t* data, size_t size);

// The picture kind that a file name's extension names, in any letter case: "jpg"/"jpeg",
// "bmp", and "ico", "emf" and "wmf", which are known kinds that cannot be shown here.
enum class TPictureKind { Unknown, Jpeg, Bmp, NotShown };
TPictureKind PictureKindOf(const std::string& file_name);

// Raised for a picture of a known kind that cannot be shown here.
class EPictureNotShown : public Exception {
 public:
  using Exception::Exception;
};

class TImage : public TControl {
 public:
  TImage(TForm& owner, std::string name, TBounds bounds) : TControl(owner, ControlKind::Image, std::move(name), bounds) {}
  const TPicture& Picture() const { return picture_; }
  void SetPicture(TPicture picture);
  // Picks the picture kind by the file's extension (PictureKindOf). Throws "Unknown picture
  // file extension (.%s)", "Cannot open file %s", EPictureNotShown, or the decoder's
  // message for damaged data; the shown picture then stays.
  void LoadFromFile(const std::string& path);
  bool Center = true;
  bool Stretch = false;

 private:
  TPicture picture_;
};

class TButton : public TControl {
 public:
  TButton(TForm& owner, std::string name, TBounds bounds) : TControl(owner, ControlKind::Button, std::move(name), bounds) {}
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  // Runs OnClick, then, when ModalResult is set and the owner is shown modally, ends the modal loop.
  void Click();
  std::function<void()> OnClick;
  TModalResult ModalResult = mrNone;
  bool Default = false;  // Enter presses it
  bool Cancel = false;   // Esc presses it

 private:
  std::string caption_;
};

class TMaskEdit : public TControl {
 public:
  TMaskEdit(TForm& owner, std::string name, TBounds bounds) : TControl(owner, ControlKind::MaskEdit, std::move(name), bounds) {}
  const std::string& Text() const { return text_; }
  void SetText(const std::string& text);  // also what the backend calls when the user types
  // A non-zero character hides what is typed.
  char PasswordChar() const { return password_char_; }
  void SetPasswordChar(char c);

 private:
  std::string text_;
  char password_char_ = 0;
};

class TForm {
 public:
  TForm(std::string name, std::string caption, TBounds bounds, bool client_size);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  // Position on the screen; Width and Height are the client area when ClientSize is set,
  // the outer size (frame included) otherwise.
  TBounds Bounds;
  bool ClientSize;
  uint32_t Color = clBtnFace;
  bool ShowHint = false;
  const TPicture* Icon = nullptr;

  bool Visible() const { return visible_; }
  void Show();
  void Hide();
  // Closing a window hides it; inside its modal loop it ends the loop as mrCancel.
  void Close();
  // Shows the window modally until a button with a modal result is pressed or the window
  // is closed or hidden (mrCancel), then hides it. When the application is terminating,
  // or a quit request is taken inside the loop, it closes at once as mrCancel.
  TModalResult ShowModal();
  bool InModal() const { return in_modal_; }
  // Ends the running modal loop with this result.
  void SetModalResult(TModalResult result) { modal_result_ = result; }
  TModalResult ModalResultValue() const { return modal_result_; }

  const std::vector<TControl*>& Controls() const { return controls_; }
  TControl* FindControl(const std::string& name) const;
  void* Peer = nullptr;  // the backend's window

 private:
  friend class TControl;
  void Register(TControl* control);
  void Unregister(TControl* control);

  std::string name_;
  std::string caption_;
  std::vector<TControl*> controls_;
  bool visible_ = false;
  bool in_modal_ = false;
  TModalResult modal_result_ = mrNone;
};

// The window system behind the components.
class Backend {
 public:
  virtual ~Backend() = default;
  // Handles every pending window event and returns.
  virtual void ProcessMessages() = 0;
  // Waits for at least one event (or a short while) and handles it; the modal loop's step.
  virtual void WaitMessage() = 0;
  virtual void FormShown(TForm& form) = 0;
  virtual void FormHidden(TForm& form) = 0;
  virtual void FormDestroyed(TForm& form) = 0;
  virtual void FormChanged(TForm& form) = 0;
  virtual void ControlChanged(TControl& control) = 0;
  virtual void ControlDestroyed(TControl& control) = 0;
  // Called when a modal loop starts; a headless backend answers it at once.
  virtual void ModalStarted(TForm& form) = 0;
  // The folder-selection dialog: true with the chosen path (no trailing separator except
  // for a root), false when the user cancelled.
  virtual bool SelectFolder(const std::string& title, std::string& path) = 0;
};

// The application object: message processing and the termination request. Change the
// backend only while no form exists.
class TApplication {
 public:
  Backend& GetBackend();  // throws when none is set
  void SetBackend(std::unique_ptr<Backend> backend);
  bool HasBackend() const { return backend_ != nullptr; }

  // Processes all pending window messages; takes a posted quit request, which marks the
  // application as terminating.
  void ProcessMessages();
  // Posts a quit request; the next ProcessMessages takes it.
  void Terminate() { quit_posted_ = true; }
  bool Terminated() const { return terminated_; }
  bool QuitPosted() const { return quit_posted_; }
  // Back to a fresh state for the next call of the entry.
  void Reset() { quit_posted_ = false; terminated_ = false; }
  void TakeQuitRequest();

 private:
  std::unique_ptr<Backend> backend_;
  bool quit_posted_ = false;
  bool terminated_ = false;
};

TApplication& Application();

// The folder-selection dialog: a modal tree from the desktop, file-system folders only.
class TFolderDialog {
 public:
  std::string Title;
  // True with the chosen folder in Directory; false when cancelled.
  bool Execute();
  std::string Directory;
};

}  // namespace kel::ui
