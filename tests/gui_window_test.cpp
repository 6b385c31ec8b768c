// The real windows on the FLTK backend, under an X server (scripts/test runs ctest under
// xvfb-run): the main window is shown, its pixels are read back and checked where the
// banner, the gauges, the memos, the button and the labels are, also by another X client
// while the showing thread blocks; a prompt is answered with the keyboard and a popup
// closed with its close box. Each window's picture is saved as gui_<name>.png in the build
// folder for a look by eye.
#include <gtest/gtest.h>

#include "support/display_lock.h"

#include <FL/Fl.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "forms/layouts.h"
#include "platform/ui/fltk_backend.h"
#include "platform/ui/headless.h"
#include "run/dialogs.h"
#include "support/fixture.h"
#include "support/temp_dir.h"

namespace kel::ui {
namespace {

// ---- screenshots ----

struct Shot {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Rgb;
  uint32_t At(int x, int y) const {
    const uint8_t* p = &Rgb[(static_cast<size_t>(y) * Width + x) * 3];
    return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
  }
};

int Red(uint32_t c) { return c >> 16 & 0xFF; }
int Green(uint32_t c) { return c >> 8 & 0xFF; }
int Blue(uint32_t c) { return c & 0xFF; }
bool WhiteIsh(uint32_t c) { return Red(c) > 225 && Green(c) > 225 && Blue(c) > 225; }
bool Dark(uint32_t c) { return Red(c) + Green(c) + Blue(c) < 300; }
// Sky blue to the highlight colour: clearly blue, not grey.
bool BlueFill(uint32_t c) { return Blue(c) > 180 && Blue(c) > Red(c) + 50 && Blue(c) > Green(c) + 15; }

Fl_Window& WindowOf(TForm& form) { return *static_cast<Fl_Window*>(form.Peer); }

// Lets the window map and draw itself, then reads its client area back from the server.
Shot Grab(Fl_Window& window) {
  for (int i = 0; i < 100 && !(window.visible() && window.shown() && !window.damage()); ++i) Fl::wait(0.05);
  for (int i = 0; i < 10; ++i) Fl::wait(0.02);
  Fl::flush();
  window.make_current();
  Shot shot;
  shot.Width = window.w();
  shot.Height = window.h();
  std::unique_ptr<uint8_t[]> pixels(fl_read_image(nullptr, 0, 0, shot.Width, shot.Height));
  if (pixels) shot.Rgb.assign(pixels.get(), pixels.get() + static_cast<size_t>(shot.Width) * shot.Height * 3);
  return shot;
}

// The window's widget whose top left corner is where the control's bounds put it.
Fl_Widget* WidgetAt(Fl_Window& window, TBounds bounds) {
  for (int i = 0; i < window.children(); ++i) {
    Fl_Widget* child = window.child(i);
    if (child->x() == bounds.Left && child->y() == bounds.Top) return child;
  }
  return nullptr;
}

// The first widget of type W in the window, searched through its groups.
template <class W>
W* FindWidget(Fl_Widget* widget) {
  if (auto* found = dynamic_cast<W*>(widget)) return found;
  if (Fl_Group* group = widget->as_group())
    for (int i = 0; i < group->children(); ++i)
      if (W* found = FindWidget<W>(group->child(i))) return found;
  return nullptr;
}

// The text shown by the widget at the top edge y of the window.
std::string ShownText(Fl_Window& window, int y) {
  for (int i = 0; i < window.children(); ++i) {
    auto* display = dynamic_cast<Fl_Text_Display*>(window.child(i));
    if (!display || display->y() != y) continue;
    char* text = display->buffer()->text();
    std::string result = text;
    free(text);
    return result;
  }
  return "(none)";
}

// ---- PNG writing: stored (uncompressed) deflate blocks are enough for a screenshot ----

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320 ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

void PutBig32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

std::string Chunk(const std::string& type, const std::string& data) {
  std::string out;
  PutBig32(out, static_cast<uint32_t>(data.size()));
  out += type + data;
  PutBig32(out, Crc32(type + data));
  return out;
}

void SavePng(const Shot& shot, const std::string& path) {
  std::string raw;
  for (int y = 0; y < shot.Height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&shot.Rgb[static_cast<size_t>(y) * shot.Width * 3]), shot.Width * 3);
  }
  std::string zlib = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  for (size_t at = 0; at < raw.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    zlib += static_cast<char>(at + n == raw.size() ? 1 : 0);
    zlib += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF), static_cast<char>(~n >> 8 & 0xFF)};
    zlib.append(raw, at, n);
  }
  PutBig32(zlib, b << 16 | a);
  std::string header;
  PutBig32(header, shot.Width);
  PutBig32(header, shot.Height);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\n" + Chunk("IHDR", header) + Chunk("IDAT", zlib) +
                                               Chunk("IEND", "");
}

Shot Grab(TForm& form) { return Grab(WindowOf(form)); }

// ---- the screen as another X client sees it ----

int MaskShift(unsigned long mask) {
  int shift = 0;
  for (; mask && !(mask & 1); mask >>= 1) ++shift;
  return shift;
}

uint8_t Channel(unsigned long pixel, unsigned long mask) {
  const int shift = MaskShift(mask);
  const unsigned long top = mask >> shift;
  return top ? static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / top) : 0;
}

// Runs in a child process on a connection of its own and writes one byte, whether the
// window is viewable, followed by its client area as it stands on the screen (RGB) when
// it is.
int ReportWindow(::Window xid, int width, int height, int out) {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window unknown to the server is not viewable
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  XWindowAttributes attributes;
  const bool viewable = XGetWindowAttributes(display, xid, &attributes) && attributes.map_state == IsViewable;
  std::string report(1, viewable ? '\1' : '\0');
  int x = 0, y = 0;
  ::Window child;
  const ::Window root = DefaultRootWindow(display);
  XImage* image = viewable && XTranslateCoordinates(display, xid, root, 0, 0, &x, &y, &child)
                      ? XGetImage(display, root, x, y, width, height, AllPlanes, ZPixmap)
                      : nullptr;
  if (image) {
    for (int row = 0; row < height; ++row)
      for (int column = 0; column < width; ++column) {
        const unsigned long pixel = XGetPixel(image, column, row);
        report += static_cast<char>(Channel(pixel, image->red_mask));
        report += static_cast<char>(Channel(pixel, image->green_mask));
        report += static_cast<char>(Channel(pixel, image->blue_mask));
      }
    XDestroyImage(image);
  }
  for (size_t at = 0; at < report.size();) {
    const ssize_t n = write(out, report.data() + at, report.size() - at);
    if (n <= 0) return 1;
    at += static_cast<size_t>(n);
  }
  XCloseDisplay(display);
  return 0;
}

struct SeenFromOutside {
  bool Viewable = false;
  Shot Screen;  // empty when the window is not viewable or could not be read
};

// Asks another X client what the screen shows of the window while this thread is blocked
// in a read, as the run's thread is blocked in its wait: nothing here handles an event or
// sends a request of this process to the server.
SeenFromOutside LookFromOutside(Fl_Window& window) {
  const ::Window xid = fl_xid(&window);
  const int width = window.w(), height = window.h();
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    _exit(ReportWindow(xid, width, height, fds[1]));
  }
  close(fds[1]);
  std::string report;
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  SeenFromOutside seen;
  seen.Viewable = !report.empty() && report[0] == 1;
  if (report.size() == 1 + static_cast<size_t>(width) * height * 3) {
    seen.Screen.Width = width;
    seen.Screen.Height = height;
    seen.Screen.Rgb.assign(report.begin() + 1, report.end());
  }
  return seen;
}

std::string ShotPath(const std::string& name) { return std::string(KEL_BUILD_DIR) + "/gui_" + name + ".png"; }

// ---- checks on the main window's picture ----

// Share of the pixels of a rectangle for which test holds.
template <class Test>
double Share(const Shot& shot, TBounds r, Test test) {
  int hits = 0;
  for (int y = r.Top; y < r.Top + r.Height; ++y)
    for (int x = r.Left; x < r.Left + r.Width; ++x) hits += test(shot.At(x, y)) ? 1 : 0;
  return static_cast<double>(hits) / (r.Width * r.Height);
}

TBounds Inner(TBounds r, int margin) { return {r.Left + margin, r.Top + margin, r.Width - 2 * margin, r.Height - 2 * margin}; }

void CheckMainWindow(const Shot& shot, TGauge& half, TGauge& empty) {
  ASSERT_EQ(shot.Width, forms::kPatcherBounds.Width);
  ASSERT_EQ(shot.Height, forms::kPatcherBounds.Height);
  ASSERT_EQ(shot.Rgb.size(), static_cast<size_t>(shot.Width) * shot.Height * 3);

  // The banner is the default picture, pixel for pixel up to the server's colour depth.
  const TPicture banner = DecodeJpeg(forms::DefaultBannerJpeg(), forms::DefaultBannerJpegSize());
  long difference = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 468; ++x) {
      const uint8_t* p = &banner.Rgb[(y * 468 + x) * 3];
      const uint32_t c = shot.At(x, y);
      difference += std::abs(Red(c) - p[0]) + std::abs(Green(c) - p[1]) + std::abs(Blue(c) - p[2]);
    }
  EXPECT_LT(difference / (468.0 * 60 * 3), 4.0) << "banner differs from the default picture";

  // The gauge at 50%: blue in the left half away from the text, white in the right half.
  const TBounds bar = half.Bounds;
  EXPECT_GT(Share(shot, {bar.Left + 4, bar.Top + 4, bar.Width / 2 - 40, bar.Height - 8}, BlueFill), 0.95);
  EXPECT_GT(Share(shot, {bar.Left + bar.Width / 2 + 30, bar.Top + 4, bar.Width / 2 - 40, bar.Height - 8}, WhiteIsh), 0.95);
  EXPECT_GT(Share(shot, {bar.Left + bar.Width / 2 - 15, bar.Top + 3, 30, bar.Height - 6}, Dark) +
                Share(shot, {bar.Left + bar.Width / 2 - 15, bar.Top + 3, 30, bar.Height - 6}, WhiteIsh),
            0.2) << "the percent text";
  // Lowered border: a darker line at the top than inside.
  EXPECT_LT(Red(shot.At(bar.Left + bar.Width - 20, bar.Top)), 200);
  // The gauge at 0%: no fill at all, but its centred "0%".
  const TBounds none = empty.Bounds;
  EXPECT_EQ(Share(shot, Inner(none, 3), BlueFill), 0.0);
  EXPECT_GT(Share(shot, {none.Left + 4, none.Top + 4, none.Width / 2 - 20, none.Height - 8}, WhiteIsh), 0.98);
  EXPECT_GT(Share(shot, {none.Left + none.Width / 2 - 10, none.Top + 2, 20, none.Height - 4}, Dark), 0.02);

  // The message list is white with dark text; the news memo is button face.
  const double white = Share(shot, Inner(forms::kMemoBounds, 3), WhiteIsh);
  EXPECT_GT(white, 0.7);
  EXPECT_LT(white, 0.995) << "no text in the message list";
  EXPECT_GT(Share(shot, Inner(forms::kMemoShardinfoBounds, 3), [](uint32_t c) { return !WhiteIsh(c) && !Dark(c); }), 0.7);

  // The button: its face, its frame and a caption.
  const TBounds button = forms::kCancelBounds;
  EXPECT_GT(Share(shot, button, Dark), 0.03) << "caption and frame";
  EXPECT_GT(Share(shot, Inner(button, 2), [](uint32_t c) { return !Dark(c); }), 0.5) << "button face";
  // The labels' texts (16 pixels high) stand on the button face.
  EXPECT_GT(Share(shot, {forms::kVersionBounds.Left, 282, 130, 20}, Dark), 0.05) << "version label";
  EXPECT_GT(Share(shot, {forms::kGeschwBounds.Left, 282, 60, 20}, Dark), 0.03) << "speed label";
}

// Closes the newest window when the scripted user failed to end it, so that a fault fails
// the test instead of hanging it.
bool watchdog_fired = false;
void Watchdog(void*) {
  watchdog_fired = true;
  if (Fl_Window* window = Fl::first_window()) window->do_callback();
}

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    lock_ = std::make_unique<kel::test::DisplayLock>();
    Application().SetBackend(MakeFltkBackend());
    Application().Reset();
    watchdog_fired = false;
    Fl::add_timeout(20.0, Watchdog);
  }
  void TearDown() override {
    Fl::remove_timeout(Watchdog);
    EXPECT_FALSE(watchdog_fired) << "a window had to be closed for the test";
    UseHeadlessBackend();
    Application().Reset();
    lock_.reset();
  }
  std::unique_ptr<kel::test::DisplayLock> lock_;
};

// A main window built from its layout alone.
struct MainLayout : TForm {
  MainLayout() : TForm("Patcher", "KeL Patcher \xB7 Gr\xFC\xDF" "e", forms::kPatcherBounds, true) {
    ShowHint = true;
    Icon = &forms::WindowIcon();
    banner.SetPicture(DecodeJpeg(forms::DefaultBannerJpeg(), forms::DefaultBannerJpegSize()));
    news.Enabled = false;
    news.ReadOnly = true;
    memo.ReadOnly = true;
    memo.VerticalScrollBar = true;
    memo.Color = clWindow;
    cancel.SetCaption("Abbrechen");
    for (TLabel* label : {&geschw, &menge, &version}) label->FontHeight = forms::kLabelFontHeight;
  }
  TImage banner{*this, "Banner", forms::kBannerBounds};
  TMemo news{*this, "MemoShardinfo", forms::kMemoShardinfoBounds};
  TMemo memo{*this, "Memo", forms::kMemoBounds};
  TGauge balken{*this, "Balken", forms::kBalkenBounds};
  TGauge gesamt{*this, "BalkenGesamt", forms::kBalkenGesamtBounds};
  TButton cancel{*this, "btnCancel", forms::kCancelBounds};
  TLabel geschw{*this, "Geschw", forms::kGeschwBounds};
  TLabel menge{*this, "Menge", forms::kMengeBounds};
  TLabel version{*this, "Version", forms::kVersionBounds};
};

TEST_F(GuiTest, MainWindowLayoutIsDrawnAsDescribed) {
  MainLayout form;
  form.news.SetLines({"Willkommen auf dem Shard!", "Heute: Wartung um 20 Uhr."});
  form.memo.Add("Searching for patcher updates");
  form.memo.Add("Loading 2000 kb.");
  form.memo.Add("Patch 17 wird installiert \xE4\xF6\xFC");
  form.gesamt.SetPercent(50);
  form.geschw.SetCaption("131 kb/s");
  form.menge.SetCaption("1000/2000 kb");
  form.version.SetCaption("Patcherversion: 39");
  form.Show();
  Shot shot = Grab(form);
  ASSERT_FALSE(shot.Rgb.empty()) << "the window could not be read";
  SavePng(shot, ShotPath("layout"));
  CheckMainWindow(shot, form.gesamt, form.balken);

  // Changes while shown reach the screen: the empty gauge fills completely.
  form.balken.SetPercent(100);
  shot = Grab(form);
  EXPECT_GT(Share(shot, {4, forms::kBalkenBounds.Top + 4, 150, 9}, BlueFill), 0.95);
  EXPECT_GT(Share(shot, {forms::kBalkenBounds.Width - 154, forms::kBalkenBounds.Top + 4, 150, 9}, BlueFill), 0.95);
  EXPECT_STREQ(WindowOf(form).label(), "KeL Patcher \xC2\xB7 Gr\xC3\xBC\xC3\x9F" "e");

  // A label emptied or shortened leaves nothing of its old text behind.
  form.geschw.SetCaption("");
  form.menge.SetCaption("1/2 kb");
  shot = Grab(form);
  EXPECT_EQ(Share(shot, {forms::kGeschwBounds.Left, 282, forms::kMengeBounds.Left - forms::kGeschwBounds.Left, 20}, Dark), 0.0);
  EXPECT_EQ(Share(shot, {forms::kMengeBounds.Left + 60, 282, 100, 20}, Dark), 0.0);
  EXPECT_GT(Share(shot, {forms::kMengeBounds.Left, 282, 50, 20}, Dark), 0.02);
}

TEST_F(GuiTest, TheRealMainWindowIsDrawnAsDescribed) {
  // The patcher is made on the headless backend, as every test makes it, and then shown on
  // the real windows: its window is created from the components' state.
  test::TestPatcher t;
  Application().SetBackend(MakeFltkBackend());
  TPatcher& w = t.Window();
  w.MemoShardinfo.SetLines({"Shard news of the day."});
  for (int i = 1; i <= 12; ++i) w.Memo.Add("Line " + std::to_string(i) + " of the message list");
  w.Balken.SetPercent(50);
  w.Geschw.SetCaption("131 kb/s");
  w.Menge.SetCaption("1064/2000 kb");
  w.Show();
  Shot shot = Grab(w);
  ASSERT_FALSE(shot.Rgb.empty());
  SavePng(shot, ShotPath("main_window"));
  CheckMainWindow(shot, w.Balken, w.BalkenGesamt);
  // The message list shows its last line: the lower part of the memo holds text.
  const TBounds memo = forms::kMemoBounds;
  EXPECT_GT(Share(shot, {4, memo.Top + memo.Height - 20, 300, 16}, Dark), 0.02);

  // Lines added while shown are appended to what the widget shows, in UTF-8.
  w.Memo.Add("Umlaute \xE4\xF6\xFC");
  w.Memo.Add("zwei\r\nZeilen");
  std::string expected;
  for (int i = 1; i <= 12; ++i) expected += "Line " + std::to_string(i) + " of the message list\n";
  EXPECT_EQ(ShownText(WindowOf(w), memo.Top), expected + "Umlaute \xC3\xA4\xC3\xB6\xC3\xBC\nzwei\nZeilen");
  w.Memo.Clear();
  w.Memo.Add("");
  w.Memo.Add("neu");
  EXPECT_EQ(ShownText(WindowOf(w), memo.Top), "\nneu");
  EXPECT_EQ(ShownText(WindowOf(w), forms::kMemoShardinfoBounds.Top), "Shard news of the day.");

  // Hints become tooltips.
  const char* tip = nullptr;
  for (int i = 0; i < WindowOf(w).children(); ++i)
    if (WindowOf(w).child(i)->y() == forms::kBalkenBounds.Top) tip = WindowOf(w).child(i)->tooltip();
  EXPECT_STREQ(tip, "Momentaner Patch");

  w.Hide();
  Fl::check();
  EXPECT_FALSE(WindowOf(w).shown());
}

// The run shows its window and may then block its thread without processing messages (the
// wait at the end of a run that installs nothing): the window must be on the screen and
// drawn by then, and showing it must handle no event, so that no click or key reaches the
// run outside its own message processing.
TEST_F(GuiTest, ShownWindowIsOnTheScreenWhileItsThreadBlocks) {
  test::TestPatcher t;
  Application().SetBackend(MakeFltkBackend());
  TPatcher& w = t.Window();
  w.MemoShardinfo.SetLines({"Shard news of the day."});
  w.Memo.Add("Local version is up to date");
  w.Balken.SetPercent(50);
  w.Geschw.SetCaption("131 kb/s");
  static bool event_handled;
  event_handled = false;
  Fl::add_timeout(0.0, [](void*) { event_handled = true; });  // due at once: any event processing runs it
  w.Show();
  const SeenFromOutside seen = LookFromOutside(WindowOf(w));
  EXPECT_FALSE(event_handled) << "showing the window processed events";
  Fl::check();
  EXPECT_TRUE(event_handled) << "the timeout was not due";

  ASSERT_TRUE(seen.Viewable) << "the window is not on the screen";
  ASSERT_FALSE(seen.Screen.Rgb.empty()) << "the screen could not be read";
  SavePng(seen.Screen, ShotPath("shown_while_blocked"));
  CheckMainWindow(seen.Screen, w.Balken, w.BalkenGesamt);
  w.Hide();
}

// The bottom row's labels are sized to their texts in the form's 16-pixel font; a text
// that would run past the window's right edge in it is drawn smaller, never smaller than
// the window's other texts (11 pixels), and a short text keeps the form's font.
TEST_F(GuiTest, BottomRowLabelsEndInsideTheWindow) {
  enum Fit { KeepsItsFont, EndsInside, TooLongToFit };
  struct Case {
    TLabel MainLayout::*label;
    const char* caption;
    Fit fit;
  };
  const Case cases[] = {
      {&MainLayout::version, "Patcherversion: 39", EndsInside},  // the default text
      {&MainLayout::version, "Versi\xF3n del parche: 39", EndsInside},
      {&MainLayout::version, "Version du programme de mise \xE0 jour: 39", TooLongToFit},
      {&MainLayout::version, "Version: 39", KeepsItsFont},
      {&MainLayout::menge, "2097152/4194304 kb", KeepsItsFont},
      {&MainLayout::geschw, "131 kb/s", KeepsItsFont},
  };
  constexpr int kFormFont = 16, kWindowTextFont = 11;
  MainLayout form;
  form.Show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    for (TLabel* label : {&form.geschw, &form.menge, &form.version}) label->SetCaption("");
    TLabel& label = form.*c.label;
    label.SetCaption(c.caption);
    const Shot shot = Grab(form);
    ASSERT_FALSE(shot.Rgb.empty());
    if (&c == &cases[0]) SavePng(shot, ShotPath("labels"));
    Fl_Widget* widget = WidgetAt(WindowOf(form), label.Bounds);
    ASSERT_NE(widget, nullptr) << "the label left its place";
    EXPECT_GE(widget->labelsize(), kWindowTextFont);
    EXPECT_LE(widget->labelsize(), kFormFont);
    if (c.fit == KeepsItsFont) {
      EXPECT_EQ(widget->labelsize(), kFormFont);
    }
    if (c.fit == TooLongToFit) continue;
    EXPECT_LE(widget->x() + widget->w(), shot.Width) << "sized past the right edge";
    EXPECT_GT(Share(shot, {label.Bounds.Left, label.Bounds.Top, widget->w(), label.Bounds.Height}, Dark), 0.03)
        << "the text is drawn";
    EXPECT_EQ(Share(shot, {shot.Width - 2, label.Bounds.Top, 2, label.Bounds.Height}, Dark), 0.0)
        << "the text is cut at the right edge";
  }
}

Fl_Input* InputOf(Fl_Window& window) {
  for (int i = 0; i < window.children(); ++i)
    if (auto* input = dynamic_cast<Fl_Input*>(window.child(i))) return input;
  return nullptr;
}

void PressKey(Fl_Window& window, int key) {
  Fl::e_keysym = key;
  Fl::e_text = const_cast<char*>(key == FL_Escape ? "\x1b" : "\r");
  Fl::e_length = 1;
  Fl::handle(FL_KEYBOARD, &window);
}

TEST_F(GuiTest, PromptTakesTypedTextAndAnswersEnterAndEscape) {
  struct Case {
    int key;
    TModalResult result;
  };
  for (const Case c : {Case{FL_Enter, mrOk}, Case{FL_Escape, mrCancel}}) {
    TInputForm form;
    form.SetCaption("Please type in your password");
    form.lPrompt.SetCaption("Passwort:");
    static TInputForm* shown;
    static int key, input_type;
    shown = &form;
    key = c.key;
    input_type = -1;
    // The "user" types and presses the key once the modal loop runs.
    Fl::add_timeout(0.3, [](void*) {
      Fl_Window& window = WindowOf(*shown);
      Shot shot = Grab(*shown);
      if (key == FL_Enter) SavePng(shot, ShotPath("prompt"));
      Fl_Input* input = InputOf(window);
      if (!input) return shown->Close();
      input_type = input->input_type();
      input->value("Gr\xC3\xBC\xC3\x9F" "e");  // typed as UTF-8
      input->do_callback();
      PressKey(window, key);
    });
    EXPECT_EQ(form.ShowModal(), c.result);
    EXPECT_EQ(form.ePass.Text(), "Gr\xFC\xDF" "e") << "typed text reaches the component as Windows-1252";
    EXPECT_EQ(input_type, FL_SECRET_INPUT) << "the password is not shown";
    EXPECT_FALSE(form.Visible());
    EXPECT_EQ(WindowOf(form).w(), forms::kInputFormBounds.Width - 6);
  }
}

TEST_F(GuiTest, PopupClosesWithItsCloseBoxAndAtOnceWhenTerminating) {
  TMessageForm popup;
  popup.SetLines({"Willkommen!", "", "Heute Abend: Turnier am Marktplatz. Wer gewinnt, erh\xE4lt einen Preis."});
  static TMessageForm* shown;
  shown = &popup;
  Fl::add_timeout(0.3, [](void*) {
    SavePng(Grab(*shown), ShotPath("popup"));
    WindowOf(*shown).do_callback();  // what the close box does
  });
  EXPECT_EQ(popup.ShowModal(), mrCancel);
  EXPECT_FALSE(WindowOf(popup).shown());

  Application().Terminate();
  Application().ProcessMessages();
  EXPECT_EQ(popup.ShowModal(), mrCancel);
  EXPECT_FALSE(WindowOf(popup).shown());
}

TEST_F(GuiTest, FolderDialogGivesTheTypedFolderWithoutTrailingSlashOrCancels) {
  fl_open_display();  // before HOME changes: the X authority may be found through it
  test::TempDir home;
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.Path().c_str(), 1);
  static std::string typed;
  for (const std::string& answer : {home.Path() + "UO Spiel/", std::string("/"), std::string()}) {
    if (!answer.empty() && answer != "/") std::filesystem::create_directory(answer);
    typed = answer;
    // The "user" types the folder into the chooser's name field and presses OK, or closes
    // the chooser when there is nothing to type.
    Fl::add_timeout(0.3, [](void*) {
      Fl_Window* chooser = Fl::first_window();
      if (!chooser) return;
      if (typed == "/") SavePng(Grab(*chooser), ShotPath("folder_dialog"));
      Fl_Input* name = FindWidget<Fl_Input>(chooser);
      Fl_Return_Button* ok = FindWidget<Fl_Return_Button>(chooser);
      if (typed.empty() || !name || !ok) return chooser->do_callback();  // its close box
      name->value(typed.c_str());
      ok->do_callback();
    });
    TFolderDialog dialog;
    dialog.Title = "Choose your UO directory";
    const bool chosen = dialog.Execute();
    SCOPED_TRACE(answer);
    if (answer.empty()) {
      EXPECT_FALSE(chosen);
    } else {
      ASSERT_TRUE(chosen);
      EXPECT_EQ(dialog.Directory, answer == "/" ? "/" : home.Path() + "UO Spiel");
    }
  }
  setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace kel::ui
