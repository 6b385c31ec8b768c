// The FLTK backend. A form gets its window when it is first shown; every control gets a
// widget that mirrors the control's state and is updated when the state changes. Texts are
// Windows-1252 in the components and UTF-8 in the widgets; they are converted here, at the
// widget boundary, in both directions.
#include "platform/ui/fltk_backend.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/codepage.h"
#include "platform/exception.h"

namespace kel::ui {

namespace {

Fl_Color ToFl(uint32_t rgb) { return fl_rgb_color(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF); }

// Form descriptions give font heights as negative pixel counts.
int FontSize(int font_height) { return std::max(8, std::abs(font_height)); }

// The outer size of a form description includes a frame; the window manager draws its
// own, so the client area is what remains of a typical single-border frame.
constexpr int kFrameWidth = 6;
constexpr int kFrameHeight = 29;

int ClientWidth(const TForm& form) {
  return form.ClientSize ? form.Bounds.Width : std::max(1, form.Bounds.Width - kFrameWidth);
}
int ClientHeight(const TForm& form) {
  return form.ClientSize ? form.Bounds.Height : std::max(1, form.Bounds.Height - kFrameHeight);
}

// A widget label: UTF-8, with "@" doubled because FLTK starts a symbol with it.
std::string LabelText(const std::string& cp1252) {
  std::string utf8 = Cp1252ToUtf8(cp1252);
  std::string label;
  for (char c : utf8) {
    label += c;
    if (c == '@') label += '@';
  }
  return label;
}

// Every widget of a control derives from this too: it mirrors the control's state.
class ControlView {
 public:
  virtual ~ControlView() = default;
  virtual Fl_Widget& Widget() = 0;
  // Copies the control's state into the widget and redraws what changed.
  virtual void Update() = 0;
};

ControlView* ViewOf(TControl& control) { return static_cast<ControlView*>(control.Peer); }

// What every control shares: the enabled state and the hint as tooltip.
void UpdateCommon(Fl_Widget& widget, TControl& control) {
  if (control.Enabled) widget.activate();
  else widget.deactivate();
  const std::string hint = control.Owner().ShowHint ? Cp1252ToUtf8(control.Hint()) : "";
  if (hint.empty()) widget.tooltip(nullptr);
  else widget.copy_tooltip(hint.c_str());
}

// ---- labels ----

int TextWidth(const std::string& label, Fl_Font font, int size) {
  int width = 0, height = 0;
  fl_font(font, size);
  fl_measure(label.c_str(), width, height);
  return width;
}

// A label's text ends this far short of the window's right edge at the latest, as the
// memo and the gauges above the labels do.
constexpr int kRightMargin = 3;
// The window's own text size: a label is never drawn smaller than the rest of the window.
constexpr int kSmallestLabelSize = 11;

// The label's font size: the form description's, unless the text would then run past the
// window's right edge (FLTK's fonts are wider than the form's, and a translation may be
// longer); then the largest smaller size that fits, but not below the window's own text
// size: a text that does not fit even then is rather cut than unreadable.
int FittingSize(const std::string& label, Fl_Font font, int size, int room) {
  const int smallest = std::min(size, kSmallestLabelSize);
  while (size > smallest && TextWidth(label, font, size) > room) --size;
  return size;
}

class LabelView : public Fl_Box, public ControlView {
 public:
  explicit LabelView(TLabel& label)
      : Fl_Box(label.Bounds.Left, label.Bounds.Top, label.Bounds.Width, label.Bounds.Height), label_(label) {
    box(FL_FLAT_BOX);
    labelfont(FL_HELVETICA);
  }
  Fl_Widget& Widget() override { return *this; }
  void Update() override {
    UpdateCommon(*this, label_);
    color(ToFl(label_.Owner().Color));
    const std::string text = LabelText(label_.Caption());
    copy_label(text.c_str());
    const int room = ClientWidth(label_.Owner()) - kRightMargin - label_.Bounds.Left;
    labelsize(FittingSize(text, labelfont(), FontSize(label_.FontHeight), room));
    // Sized to its text: the area that the old text covered is given back to the window.
    const int width = TextWidth(text, labelfont(), labelsize());
    if (window()) window()->damage(FL_DAMAGE_ALL, x(), y(), w(), h());
    size(width, label_.Bounds.Height);
    redraw();
  }

 protected:
  // The text starts at the label's left edge, without FLTK's inner margin.
  void draw() override {
    draw_box();
    fl_font(labelfont(), labelsize());
    fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
    fl_draw(label(), x(), y(), w(), h(), FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
  }

 private:
  TLabel& label_;
};

// ---- memos ----

// Owns the text buffer; listed first among the bases so that it outlives the display.
struct BufferHolder {
  Fl_Text_Buffer Buffer;
};

// A read-only memo is a text display, an editable one a text editor whose typed text goes
// back into the memo's lines. Lines are appended to the buffer one by one while the memo
// only grows, so a long message list costs no rebuild per line.
template <class Display>
class MemoView : private BufferHolder, public Display, public ControlView {
 public:
  explicit MemoView(TMemo& memo)
      : Display(memo.Bounds.Left, memo.Bounds.Top, memo.Bounds.Width, memo.Bounds.Height), memo_(memo) {
    this->buffer(Buffer);
    this->box(memo.Border ? FL_DOWN_BOX : FL_FLAT_BOX);
    this->textfont(FL_HELVETICA);
    this->textsize(FontSize(memo.FontHeight));
    if (memo.WordWrap) this->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
    if (!memo.VerticalScrollBar) this->scrollbar_width(0);
    Buffer.add_modify_callback(Typed, this);
  }
  ~MemoView() override { Buffer.remove_modify_callback(Typed, this); }
  Fl_Widget& Widget() override { return *this; }

  void Update() override {
    if (writing_back_) return;
    UpdateCommon(*this, memo_);
    this->color(ToFl(memo_.Color));
    const std::vector<std::string>& lines = memo_.Lines();
    mirroring_ = true;
    if (memo_.Resets() != resets_ || lines.size() < mirrored_) {
      std::string text;
      for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + Cp1252ToUtf8(lines[i]);
      Buffer.text(text.c_str());
    } else {
      for (size_t i = mirrored_; i < lines.size(); ++i) Buffer.append(((i ? "\n" : "") + Cp1252ToUtf8(lines[i])).c_str());
    }
    mirroring_ = false;
    mirrored_ = lines.size();
    resets_ = memo_.Resets();
    if (memo_.VerticalScrollBar) scroll_to_end_ = true;  // the message list keeps its last line in view
    this->redraw();
  }

 protected:
  void draw() override {
    if (scroll_to_end_) {
      scroll_to_end_ = false;
      ScrollToEnd();
    }
    Display::draw();
  }

 private:
  // The last line at the bottom edge, as in a Windows edit, not above FLTK's spare lines.
  void ScrollToEnd() {
    const int fully_visible = std::max(1, this->text_area.h / std::max(1, this->mMaxsize));
    const int lines = this->mNBufferLines + 1;
    this->scroll(std::max(1, lines - fully_visible + 1), 0);
  }

  static void Typed(int, int inserted, int deleted, int, const char*, void* self) {
    auto* view = static_cast<MemoView*>(self);
    if (view->mirroring_ || (inserted == 0 && deleted == 0)) return;
    std::vector<std::string> lines;
    char* text = view->Buffer.text();
    std::string all = Utf8ToCp1252(text);
    free(text);
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(all.substr(start, end - start));
    lines.push_back(all.substr(start));
    view->writing_back_ = true;
    view->memo_.SetLines(lines);
    view->writing_back_ = false;
    view->mirrored_ = view->memo_.Lines().size();
    view->resets_ = view->memo_.Resets();
  }

  TMemo& memo_;
  size_t mirrored_ = 0;
  uint64_t resets_ = UINT64_MAX;
  bool mirroring_ = false;
  bool writing_back_ = false;
  bool scroll_to_end_ = false;
};

// ---- gauges ----

uint32_t Blend(uint32_t from, uint32_t to, double t) {
  uint32_t result = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const double a = from >> shift & 0xFF, b = to >> shift & 0xFF;
    result |= static_cast<uint32_t>(a + (b - a) * t + 0.5) << shift;
  }
  return result;
}

// The gradient gauge: a lowered border, a bar whose gradient runs from the fore colour at
// the left through the middle colour to the fore colour at the right end of the gauge,
// uncovered as the percentage grows, and the percentage centred, white over the bar and
// black beside it.
class GaugeView : public Fl_Widget, public ControlView {
 public:
  explicit GaugeView(TGauge& gauge)
      : Fl_Widget(gauge.Bounds.Left, gauge.Bounds.Top, gauge.Bounds.Width, gauge.Bounds.Height), gauge_(gauge) {
    box(FL_NO_BOX);
    color(ToFl(clWindow));
  }
  Fl_Widget& Widget() override { return *this; }
  void Update() override {
    UpdateCommon(*this, gauge_);
    if (gauge_.Percent() == shown_percent_) return;
    shown_percent_ = gauge_.Percent();
    redraw();
  }

 protected:
  // The classic sunken frame of two pixels: shadow at the top and left, light at the
  // bottom and right, whatever scheme FLTK draws its own boxes in.
  void DrawFrame() {
    const int right = x() + w() - 1, bottom = y() + h() - 1;
    fl_color(ToFl(0xA0A0A0));
    fl_xyline(x(), y(), right - 1);
    fl_yxline(x(), y(), bottom - 1);
    fl_color(ToFl(0x696969));
    fl_xyline(x() + 1, y() + 1, right - 2);
    fl_yxline(x() + 1, y() + 1, bottom - 2);
    fl_color(ToFl(0xFFFFFF));
    fl_xyline(x(), bottom, right);
    fl_yxline(right, y(), bottom);
    fl_color(ToFl(0xE3E3E3));
    fl_xyline(x() + 1, bottom - 1, right - 1);
    fl_yxline(right - 1, y() + 1, bottom - 1);
  }

  void draw() override {
    DrawFrame();
    const int ix = x() + 2, iy = y() + 2, iw = std::max(0, w() - 4), ih = std::max(0, h() - 4);
    fl_color(color());
    fl_rectf(ix, iy, iw, ih);
    const int filled = iw * shown_percent_ / 100;
    for (int column = 0; column < filled; ++column) {
      const double t = iw > 1 ? static_cast<double>(column) / (iw - 1) : 0.0;
      const uint32_t rgb = t < 0.5 ? Blend(gauge_.ForeColor, gauge_.MiddleColor, t * 2)
                                   : Blend(gauge_.MiddleColor, gauge_.ForeColor, (t - 0.5) * 2);
      fl_color(ToFl(rgb));
      fl_yxline(ix + column, iy, iy + ih - 1);
    }
    const std::string text = std::to_string(shown_percent_) + "%";
    fl_font(FL_HELVETICA_BOLD, std::min(12, std::max(8, ih - 4)));
    fl_push_clip(ix, iy, filled, ih);
    fl_color(FL_WHITE);
    fl_draw(text.c_str(), ix, iy, iw, ih, FL_ALIGN_CENTER);
    fl_pop_clip();
    fl_push_clip(ix + filled, iy, iw - filled, ih);
    fl_color(FL_BLACK);
    fl_draw(text.c_str(), ix, iy, iw, ih, FL_ALIGN_CENTER);
    fl_pop_clip();
  }

 private:
  TGauge& gauge_;
  int shown_percent_ = 0;
};

// ---- images ----

// The picture centred over the box and cut at its edges, never stretched.
class ImageView : public Fl_Widget, public ControlView {
 public:
  explicit ImageView(TImage& image)
      : Fl_Widget(image.Bounds.Left, image.Bounds.Top, image.Bounds.Width, image.Bounds.Height), image_(image) {
    box(FL_NO_BOX);
  }
  Fl_Widget& Widget() override { return *this; }
  void Update() override {
    UpdateCommon(*this, image_);
    redraw();
  }

 protected:
  void draw() override {
    fl_push_clip(x(), y(), w(), h());
    fl_color(ToFl(image_.Owner().Color));
    fl_rectf(x(), y(), w(), h());
    const TPicture& picture = image_.Picture();
    if (!picture.Empty()) {
      const int left = x() + (w() - picture.Width) / 2, top = y() + (h() - picture.Height) / 2;
      fl_draw_image(picture.Rgb.data(), left, top, picture.Width, picture.Height, 3, picture.Width * 3);
    }
    fl_pop_clip();
  }

 private:
  TImage& image_;
};

// ---- buttons and edits ----

class ButtonView : public Fl_Button, public ControlView {
 public:
  explicit ButtonView(TButton& button)
      : Fl_Button(button.Bounds.Left, button.Bounds.Top, button.Bounds.Width, button.Bounds.Height), button_(button) {
    labelfont(FL_HELVETICA);
    callback(Clicked, this);
  }
  Fl_Widget& Widget() override { return *this; }
  void Update() override {
    UpdateCommon(*this, button_);
    color(ToFl(button_.Color));
    labelsize(FontSize(button_.FontHeight));
    copy_label(LabelText(button_.Caption()).c_str());
    shortcut(button_.Default ? FL_Enter : button_.Cancel ? FL_Escape : 0);
    redraw();
  }

 private:
  static void Clicked(Fl_Widget*, void* self) { static_cast<ButtonView*>(self)->button_.Click(); }
  TButton& button_;
};

class EditView : public Fl_Input, public ControlView {
 public:
  explicit EditView(TMaskEdit& edit)
      : Fl_Input(edit.Bounds.Left, edit.Bounds.Top, edit.Bounds.Width, edit.Bounds.Height), edit_(edit) {
    textfont(FL_HELVETICA);
    when(FL_WHEN_CHANGED);
    callback(Typed, this);
  }
  Fl_Widget& Widget() override { return *this; }
  void Update() override {
    UpdateCommon(*this, edit_);
    color(ToFl(edit_.Color));
    textsize(FontSize(edit_.FontHeight));
    type(edit_.PasswordChar() != 0 ? FL_SECRET_INPUT : FL_NORMAL_INPUT);
    const std::string text = Cp1252ToUtf8(edit_.Text());
    if (text != value()) value(text.c_str());
    redraw();
  }

 private:
  static void Typed(Fl_Widget*, void* self) {
    auto* view = static_cast<EditView*>(self);
    view->edit_.SetText(Utf8ToCp1252(view->value()));
  }
  TMaskEdit& edit_;
};

ControlView* MakeView(TControl& control) {
  switch (control.Kind()) {
    case ControlKind::Label: return new LabelView(static_cast<TLabel&>(control));
    case ControlKind::Memo: {
      auto& memo = static_cast<TMemo&>(control);
      if (memo.ReadOnly) return new MemoView<Fl_Text_Display>(memo);
      return new MemoView<Fl_Text_Editor>(memo);
    }
    case ControlKind::Gauge: return new GaugeView(static_cast<TGauge&>(control));
    case ControlKind::Image: return new ImageView(static_cast<TImage&>(control));
    case ControlKind::Button: return new ButtonView(static_cast<TButton&>(control));
    case ControlKind::MaskEdit: return new EditView(static_cast<TMaskEdit&>(control));
  }
  return nullptr;
}

// ---- windows ----

class FormWindow : public Fl_Double_Window {
 public:
  FormWindow(TForm& form, int width, int height)
      : Fl_Double_Window(form.Bounds.Left, form.Bounds.Top, width, height), form_(form) {
    callback(CloseBox, this);
  }

 private:
  // The close box closes the form; Esc reaches the window only when no cancel button took
  // it, and then does nothing.
  static void CloseBox(Fl_Widget*, void* self) {
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    static_cast<FormWindow*>(self)->form_.Close();
  }
  TForm& form_;
};

FormWindow* WindowOf(TForm& form) { return static_cast<FormWindow*>(form.Peer); }

// FLTK ends the program when it cannot reach the display; here that is an exception.
[[noreturn]] void ThrowFatal(const char* format, ...) {
  char text[512] = "";
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format ? format : "", args);
  va_end(args);
  throw Exception(std::string("Cannot show windows: ") + text);
}

void OpenDisplay() {
  if (fl_display) return;
  auto previous = Fl::fatal;
  Fl::fatal = ThrowFatal;
  try {
    fl_open_display();
  } catch (...) {
    Fl::fatal = previous;
    throw;
  }
  Fl::fatal = previous;
  Fl::scheme("gtk+");  // buttons and frames closer to what players know from other windows
}

// How long a shown window may take to become viewable: without a window manager it is
// at once; a window manager maps it when it has framed it.
constexpr auto kMapTimeout = std::chrono::milliseconds(1500);

bool Viewable(Window xid) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(fl_display, xid, &attributes) && attributes.map_state == IsViewable;
}

// FLTK draws a new window only after its event loop has handled the window's first
// exposure; Fl::flush() skips it until then. The run shows its window and may then block
// its thread without processing messages (the wait at its end), so the window is put on
// the screen here: the requests reach the server, and the window draws itself directly,
// once, as soon as it is viewable. No event is handled, so no click or key reaches the run
// outside its own message processing. A window that does not become viewable in time (a
// window manager that keeps it unmapped) is drawn at its first exposure, as FLTK would.
void PutOnScreen(FormWindow& window) {
  XSync(fl_display, False);
  const Window xid = fl_xid(&window);
  const auto deadline = std::chrono::steady_clock::now() + kMapTimeout;
  while (!Viewable(xid)) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  window.redraw();
  window.flush();
  window.clear_damage();
  XSync(fl_display, False);
}

// A widget leaves its parent and FLTK's focus when it is deleted; FLTK's callbacks notice
// a widget deleted inside its own callback.
void DestroyWidget(Fl_Widget* widget) { delete widget; }

class FltkBackend : public Backend {
 public:
  void ProcessMessages() override { Fl::check(); }
  void WaitMessage() override { Fl::wait(0.05); }

  void FormShown(TForm& form) override {
    FormWindow* window = WindowOf(form);
    if (!window) window = CreateWindow(form);
    if (form.InModal()) window->set_modal();
    else window->clear_modal_states();
    window->show();
    PutOnScreen(*window);
  }

  void FormHidden(TForm& form) override {
    if (FormWindow* window = WindowOf(form)) window->hide();
  }

  void FormDestroyed(TForm& form) override {
    FormWindow* window = WindowOf(form);
    if (!window) return;
    for (TControl* control : form.Controls()) control->Peer = nullptr;  // they go with the window
    form.Peer = nullptr;
    window->hide();
    DestroyWidget(window);
  }

  void FormChanged(TForm& form) override {
    FormWindow* window = WindowOf(form);
    if (!window) return;
    window->copy_label(Cp1252ToUtf8(form.Caption()).c_str());
    window->color(ToFl(form.Color));
    window->redraw();
  }

  void ControlChanged(TControl& control) override {
    if (ControlView* view = ViewOf(control)) {
      view->Update();
    } else if (FormWindow* window = WindowOf(control.Owner())) {
      window->add(AttachView(control).Widget());
    }
  }

  void ControlDestroyed(TControl& control) override {
    ControlView* view = ViewOf(control);
    if (!view) return;
    control.Peer = nullptr;
    DestroyWidget(&view->Widget());
  }

  void ModalStarted(TForm& form) override {
    if (FormWindow* window = WindowOf(form)) window->take_focus();  // the first control in tab order
  }

  bool SelectFolder(const std::string& title, std::string& path) override {
    OpenDisplay();
    const char* home = std::getenv("HOME");
    const std::string caption = Cp1252ToUtf8(title);  // the chooser keeps the pointer
    Fl_File_Chooser chooser(home && *home ? home : "/", "*", Fl_File_Chooser::DIRECTORY, caption.c_str());
    chooser.preview(0);
    chooser.show();
    while (chooser.shown()) Fl::wait();
    const char* chosen = chooser.value();
    if (!chosen || !*chosen) return false;
    // The name stays as the file system has it: the game folder is used as a path.
    path = chosen;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return true;
  }

 private:
  ControlView& AttachView(TControl& control) {
    ControlView* view = MakeView(control);
    control.Peer = view;
    view->Update();
    return *view;
  }

  FormWindow* CreateWindow(TForm& form) {
    OpenDisplay();
    const int width = ClientWidth(form), height = ClientHeight(form);
    auto* window = new FormWindow(form, width, height);
    form.Peer = window;
    window->size_range(width, height, width, height);
    window->color(ToFl(form.Color));
    window->copy_label(Cp1252ToUtf8(form.Caption()).c_str());
    if (form.Icon && !form.Icon->Empty()) {
      Fl_RGB_Image icon(form.Icon->Rgb.data(), form.Icon->Width, form.Icon->Height, 3);
      window->icon(&icon);  // copied by the window
    }
    // Keyboard navigation follows the child order: the tab order first, the rest after.
    std::vector<TControl*> controls = form.Controls();
    std::stable_sort(controls.begin(), controls.end(), [](TControl* a, TControl* b) {
      return (a->TabOrder < 0 ? INT_MAX : a->TabOrder) < (b->TabOrder < 0 ? INT_MAX : b->TabOrder);
    });
    window->end();
    for (TControl* control : controls) window->add(AttachView(*control).Widget());
    return window;
  }
};

}  // namespace

std::unique_ptr<Backend> MakeFltkBackend() { return std::make_unique<FltkBackend>(); }

}  // namespace kel::ui
