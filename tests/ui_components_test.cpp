// The window components on the headless backend: gauge and memo rules, modal windows and
// how a terminating application closes them, the quit request, the folder dialog, and
// loading pictures by file extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <jpeglib.h>

#include "forms/layouts.h"
#include "platform/exception.h"
#include "platform/ui/headless.h"
#include "support/temp_dir.h"

namespace kel::ui {
namespace {

// Counts what the components tell the backend.
class RecordingBackend : public HeadlessBackend {
 public:
  // Keyed by control name, so controls of the same name share one counter.
  std::map<std::string, int> Changes;
  std::vector<std::string> Events;
  void ControlChanged(TControl& control) override { ++Changes[control.Name()]; }
  void FormShown(TForm& form) override { Events.push_back("shown " + form.Name()); }
  void FormHidden(TForm& form) override {
    Events.push_back("hidden " + form.Name());
    // Passed on after recording, so the headless handling of a hidden form still runs.
    HeadlessBackend::FormHidden(form);
  }
};

// The backend and the application's state are shared by the whole process, so each test starts
// with a new recording backend and a reset application and puts the plain headless one back
// afterwards.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<RecordingBackend>();
    // The raw pointer is taken before ownership moves to the application. It is good only while
    // this backend stays installed.
    ui_ = backend.get();
    Application().SetBackend(std::move(backend));
    Application().Reset();
  }
  void TearDown() override {
    UseHeadlessBackend();
    Application().Reset();
  }
  RecordingBackend* ui_ = nullptr;
};

// A prompt like the login's: an edit, OK and Cancel.
struct Prompt : TForm {
  Prompt() : TForm("InputForm", "InputForm", forms::kInputFormBounds, false) {
    ok.ModalResult = mrOk;
    ok.Default = true;
    cancel.ModalResult = mrCancel;
    cancel.Cancel = true;
  }
  // As members of the derived struct the controls are built after the TForm base they register
  // with and destroyed before it, so they leave a form that is still alive.
  TMaskEdit pass{*this, "ePass", forms::kPassBounds};
  TButton ok{*this, "btnOK", forms::kOkBounds};
  TButton cancel{*this, "btnCancel", forms::kInputCancelBounds};
};

// ---- controls ----

TEST_F(UiTest, ControlsRegisterWithTheirFormAndLeaveItWhenDestroyed) {
  Prompt form;
  EXPECT_EQ(form.Controls().size(), 3u);
  EXPECT_EQ(form.FindControl("btnOK"), &form.ok);
  EXPECT_EQ(form.FindControl("nothing"), nullptr);
  {
    // The inner block ends the label's life while the form lives on, which shows that its
    // destructor takes it off the list.
    TLabel extra(form, "lPrompt", forms::kPromptBounds);
    EXPECT_EQ(form.FindControl("lPrompt"), &extra);
  }
  EXPECT_EQ(form.FindControl("lPrompt"), nullptr);
  EXPECT_EQ(form.Controls().size(), 3u);
}

TEST_F(UiTest, GaugeTakesOnlyNewPercentagesFrom0To100) {
  struct Case {
    std::vector<int64_t> writes;
    int percent;
    int redraws;
  };
  // A gauge starts at 0, so writing 0 changes nothing, and values outside 0 to 100 are ignored
  // rather than clamped. In the last case 30 and 31 are taken while 200 and -5 are dropped, which
  // makes two redraws.
  const Case cases[] = {
      {{50}, 50, 1},        {{50, 50, 50}, 50, 1},  {{-1}, 0, 0},          {{101}, 0, 0},
      {{0}, 0, 0},          {{100, 0}, 0, 2},       {{42, 4294967338LL}, 42, 1},  // no truncation to 42 again
      {{30, 200, -5, 31}, 31, 2},
  };
  for (const Case& c : cases) {
    TForm form("f", "", {}, true);
    TGauge gauge(form, "Balken", forms::kBalkenBounds);
    // Each case's gauge is called "Balken", so the counts of the case before must go first.
    ui_->Changes.clear();
    for (int64_t value : c.writes) gauge.SetPercent(value);
    EXPECT_EQ(gauge.Percent(), c.percent) << ::testing::PrintToString(c.writes);
    EXPECT_EQ(gauge.Redraws(), c.redraws) << ::testing::PrintToString(c.writes);
    EXPECT_EQ(ui_->Changes["Balken"], c.redraws) << "the backend redraws only a new percentage";
  }
}

TEST_F(UiTest, MemoTextEndsEveryLineWithCrLf) {
  TForm form("f", "", {}, true);
  TMemo memo(form, "Memo", forms::kMemoBounds);
  EXPECT_EQ(memo.Text(), "");
  memo.Add("first");
  memo.Add("");
  memo.Add("Umlaut \xE4");
  EXPECT_EQ(memo.Text(), "first\r\n\r\nUmlaut \xE4\r\n");
  // Resets counts replacements of the whole text, by SetLines or Clear; adding lines is not one.
  EXPECT_EQ(memo.Resets(), 0u);

  memo.Add("two\r\nlines");  // as a multi-line edit shows it
  ASSERT_EQ(memo.Lines().size(), 5u);
  EXPECT_EQ(memo.Lines()[3], "two");
  EXPECT_EQ(memo.Lines()[4], "lines");

  memo.SetLines({"a", "b"});
  EXPECT_EQ(memo.Text(), "a\r\nb\r\n");
  EXPECT_EQ(memo.Resets(), 1u);
  memo.Clear();
  EXPECT_TRUE(memo.Lines().empty());
  EXPECT_EQ(memo.Resets(), 2u);
  // Four calls of Add, one SetLines and one Clear. The Add that brought two lines counts as a
  // single change.
  EXPECT_EQ(ui_->Changes["Memo"], 6);
}

TEST_F(UiTest, ChangesWithoutABackendAreKeptQuietly) {
  // This takes the recording backend away, so ui_ is not used in the rest of the test.
  Application().SetBackend(nullptr);
  TForm form("f", "", {}, true);
  TLabel label(form, "Geschw", forms::kGeschwBounds);
  label.SetCaption("12 kb/s");
  form.SetCaption("Patcher");
  form.Show();
  EXPECT_EQ(label.Caption(), "12 kb/s");
  EXPECT_TRUE(form.Visible());
  Application().ProcessMessages();  // nothing to process, but no failure either
  // A modal window needs a backend to answer it, so this call raises an exception where the others
  // only keep their new state.
  EXPECT_THROW(form.ShowModal(), Exception);
}

// ---- modal windows ----

TEST_F(UiTest, ModalWindowGivesTheResultOfItsHook) {
  struct Case {
    const char* name;
    std::function<TModalResult(Prompt&)> answer;
    TModalResult expected;
  };
  // A hook that returns mrNone leaves the decision to the form: a clicked button supplies its
  // ModalResult, and a form that was closed, hidden or left without any result ends as mrCancel.
  const Case cases[] = {
      {"returns OK", [](Prompt& p) { p.pass.SetText("typed"); return mrOk; }, mrOk},
      {"clicks OK", [](Prompt& p) { p.pass.SetText("typed"); p.ok.Click(); return mrNone; }, mrOk},
      {"clicks Cancel", [](Prompt& p) { p.cancel.Click(); return mrNone; }, mrCancel},
      {"leaves it open", [](Prompt&) { return mrNone; }, mrCancel},
      {"closes it", [](Prompt& p) { p.Close(); return mrNone; }, mrCancel},
      {"hides it", [](Prompt& p) { p.Hide(); return mrNone; }, mrCancel},
  };
  for (const Case& c : cases) {
    Prompt form;
    ui_->OnModal = [&](TForm& f) {
      EXPECT_TRUE(f.Visible());
      EXPECT_TRUE(f.InModal());
      // The cast holds because the Prompt above is the only form shown modally while this hook is
      // set.
      return c.answer(static_cast<Prompt&>(f));
    };
    EXPECT_EQ(form.ShowModal(), c.expected) << c.name;
    EXPECT_FALSE(form.Visible()) << c.name;
    EXPECT_FALSE(form.InModal()) << c.name;
  }
  // One entry for each case; the list grows over the whole test.
  EXPECT_EQ(ui_->ModalForms.size(), 6u);
}

TEST_F(UiTest, ModalWindowWithoutHookIsCancelled) {
  Prompt form;
  EXPECT_EQ(form.ShowModal(), mrCancel);
  EXPECT_EQ(ui_->ModalForms, std::vector<std::string>{"InputForm"});
  // Each event comes exactly once, so the form is hidden a single time at the end of the modal
  // call.
  EXPECT_EQ(ui_->Events, (std::vector<std::string>{"shown InputForm", "hidden InputForm"}));
}

// A click runs OnClick in either state, but the button's ModalResult is handed to the form only
// while a modal loop runs. Otherwise the early click would leave a result behind for the later
// ShowModal.
TEST_F(UiTest, ButtonRunsItsHandlerAndEndsOnlyAModalLoop) {
  Prompt form;
  int clicks = 0;
  form.ok.OnClick = [&] { ++clicks; };
  form.Show();
  form.ok.Click();  // not modal: no result, still shown
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(form.ModalResultValue(), mrNone);
  EXPECT_TRUE(form.Visible());

  TButton plain(form, "plain", {});
  ui_->OnModal = [&](TForm&) {
    plain.Click();  // no modal result: the loop goes on
    EXPECT_EQ(form.ModalResultValue(), mrNone);
    form.ok.Click();
    return mrNone;
  };
  EXPECT_EQ(form.ShowModal(), mrOk);
  EXPECT_EQ(clicks, 2);
}

// Outside a modal loop closing just hides the form and leaves no modal result, whereas the same
// call in a modal window yields mrCancel.
TEST_F(UiTest, CloseHidesOutsideAModalLoop) {
  TForm form("Patcher", "KeL Patcher", forms::kPatcherBounds, true);
  form.Show();
  form.Close();
  EXPECT_FALSE(form.Visible());
  EXPECT_EQ(form.ModalResultValue(), mrNone);
}

TEST_F(UiTest, TerminatingApplicationClosesModalWindowsAtOnce) {
  // Terminate only posts the request; it takes ProcessMessages to turn it into the terminated
  // state that this test starts from.
  Application().Terminate();
  Application().ProcessMessages();
  ASSERT_TRUE(Application().Terminated());
  bool asked = false;
  ui_->OnModal = [&](TForm&) {
    asked = true;
    // Differs from the expected mrCancel, so a hook that was asked after all would also show in
    // the result.
    return mrOk;
  };
  Prompt form;
  EXPECT_EQ(form.ShowModal(), mrCancel);
  EXPECT_FALSE(asked);
  EXPECT_FALSE(form.Visible());
  EXPECT_EQ(ui_->ModalForms, std::vector<std::string>{"InputForm"}) << "it flashes up";
  EXPECT_EQ(ui_->Events, (std::vector<std::string>{"shown InputForm", "hidden InputForm"}));
}

// The hook gives no result of its own. The test never calls ProcessMessages, so the modal loop
// itself must take the request, which cancels the window and leaves the application terminated
// with nothing posted.
TEST_F(UiTest, QuitRequestPostedInsideAModalLoopIsTakenThere) {
  Prompt form;
  ui_->OnModal = [](TForm&) {
    Application().Terminate();
    return mrNone;
  };
  EXPECT_EQ(form.ShowModal(), mrCancel);
  EXPECT_TRUE(Application().Terminated());
  EXPECT_FALSE(Application().QuitPosted());
}

// ---- the application object ----

TEST_F(UiTest, ProcessMessagesTakesAPostedQuitRequest) {
  std::vector<int> counts;
  ui_->OnProcessMessages = [&](int n) { counts.push_back(n); };
  Application().ProcessMessages();
  EXPECT_FALSE(Application().Terminated());

  Application().Terminate();
  EXPECT_TRUE(Application().QuitPosted());
  EXPECT_FALSE(Application().Terminated()) << "only processing takes the request";
  Application().ProcessMessages();
  EXPECT_FALSE(Application().QuitPosted());
  EXPECT_TRUE(Application().Terminated());
  // The hook gets the running number of the call, starting at 1.
  EXPECT_EQ(counts, (std::vector<int>{1, 2}));

  // Clears the terminated state too, which makes it possible for one process to run many tests on
  // the same application object.
  Application().Reset();
  EXPECT_FALSE(Application().Terminated());
  EXPECT_FALSE(Application().QuitPosted());
}

TEST_F(UiTest, ClickAtTheNthProcessingPostsTheQuitRequestTakenRightThen) {
  TForm form("Patcher", "", forms::kPatcherBounds, true);
  TButton cancel(form, "btnCancel", forms::kCancelBounds);
  cancel.OnClick = [] { Application().Terminate(); };
  ui_->OnProcessMessages = [&](int n) {
    // The hook runs before the quit request is looked at, so a click in the third call terminates
    // within that same call and not in a fourth.
    if (n == 3) cancel.Click();
  };
  for (int i = 0; i < 2; ++i) Application().ProcessMessages();
  EXPECT_FALSE(Application().Terminated());
  Application().ProcessMessages();
  EXPECT_TRUE(Application().Terminated());
}

TEST_F(UiTest, FolderDialogGivesTheScriptedAnswersInOrder) {
  // Each Execute uses up one answer, and nullopt stands for a cancel. Once the list is empty every
  // further call is a cancel as well.
  ui_->FolderAnswers = {std::string("/games/uo"), std::nullopt, std::string("/")};
  TFolderDialog dialog;
  dialog.Title = "Choose your UO directory";
  EXPECT_TRUE(dialog.Execute());
  EXPECT_EQ(dialog.Directory, "/games/uo");
  EXPECT_FALSE(dialog.Execute());
  EXPECT_EQ(dialog.Directory, "/games/uo") << "a cancel leaves the directory";
  EXPECT_TRUE(dialog.Execute());
  EXPECT_EQ(dialog.Directory, "/");
  EXPECT_FALSE(dialog.Execute()) << "no answer left is a cancel";
  // The title is recorded on all four calls, cancelled ones included.
  EXPECT_EQ(ui_->FolderTitles, std::vector<std::string>(4, "Choose your UO directory"));
}

// ---- pictures ----

TPicture Pattern(int width, int height) {
  TPicture picture;
  picture.Width = width;
  picture.Height = height;
  // Red grows with x, green with y, and blue drops in the right half, so swapped channels,
  // mirrored rows or shifted columns all change the result. In a 7 by 5 picture pixel (3, 1) is
  // 120, 60, 20, and no two pixels share a colour.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture.Rgb.insert(picture.Rgb.end(), {static_cast<uint8_t>(x * 40), static_cast<uint8_t>(y * 60),
                                             static_cast<uint8_t>(x < width / 2 ? 200 : 20)});
  return picture;
}

std::string EncodeJpeg(const TPicture& picture) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  // With the library's standard error handler a fatal error ends the process instead of returning
  // here.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, the library allocates the memory and sets buffer and size when
  // compression finishes. It belongs to the caller, hence the free below.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = picture.Width;
  info.image_height = picture.Height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Must follow the input colour space, from which the defaults are derived, and come before the
  // settings below, which it would overwrite.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  // Sampling factors of 1 store colour at full resolution. Without them the sharp blue edge would
  // be averaged over neighbouring pixels and miss the tolerance of the tests.
  for (int i = 0; i < info.num_components; ++i) info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // The cast only satisfies the library's row type; the compressor reads the row and does not
    // write to it.
    JSAMPROW row = const_cast<uint8_t*>(&picture.Rgb[info.next_scanline * picture.Width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Destroying the compressor does not release the output buffer, so it can still be copied here.
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  free(buffer);
  return bytes;
}

void Put32(std::string& s, size_t at, uint32_t v) {
  // Low byte first, as bitmap headers store numbers: 54 becomes 36 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A Windows bitmap of the picture: 24 or 32 bits, or 8 bits with one palette entry per
// distinct colour; bottom-up unless top_down.
std::string EncodeBmp(const TPicture& picture, int bits, bool top_down) {
  std::vector<uint32_t> palette;
  // Rows are padded to a multiple of 4 bytes. With a width of 7 and 24 bits this is (168 + 31) /
  // 32 * 4 = 24 bytes for 21 bytes of pixels.
  const uint32_t stride = (picture.Width * bits + 31) / 32 * 4;
  std::string pixels(stride * picture.Height, '\0');
  for (int y = 0; y < picture.Height; ++y) {
    const int row = top_down ? y : picture.Height - 1 - y;
    for (int x = 0; x < picture.Width; ++x) {
      const uint8_t* p = &picture.Rgb[(y * picture.Width + x) * 3];
      char* out = &pixels[row * stride + x * (bits / 8)];
      if (bits == 8) {
        const uint32_t colour = p[0] << 16 | p[1] << 8 | p[2];
        // Palette numbers follow the first appearance of a colour. One byte holds the number, so
        // the picture may have at most 256 colours; the 7 by 5 pattern has 35.
        auto it = std::find(palette.begin(), palette.end(), colour);
        if (it == palette.end()) it = palette.insert(palette.end(), colour);
        out[0] = static_cast<char>(it - palette.begin());
      } else {
        // Bitmaps store blue, green, red. With 32 bits the fourth byte stays zero.
        out[0] = p[2], out[1] = p[1], out[2] = p[0];
      }
    }
  }
  std::string palette_bytes;
  for (uint32_t colour : palette)
    palette_bytes += {static_cast<char>(colour & 0xFF), static_cast<char>(colour >> 8), static_cast<char>(colour >> 16), 0};
  // 14 bytes of file header and 40 of info header. The sizes and offsets can be filled in only now
  // that the palette is complete.
  std::string bmp(54, '\0');
  bmp[0] = 'B', bmp[1] = 'M';
  Put32(bmp, 2, 54 + palette_bytes.size() + pixels.size());
  Put32(bmp, 10, 54 + palette_bytes.size());
  Put32(bmp, 14, 40);
  Put32(bmp, 18, picture.Width);
  // A negative height marks rows stored from the top down.
  Put32(bmp, 22, top_down ? -picture.Height : picture.Height);
  bmp[26] = 1;
  bmp[28] = static_cast<char>(bits);
  Put32(bmp, 46, palette.size());
  return bmp + palette_bytes + pixels;
}

// Colours of a JPEG come back close, not exact.
void ExpectNear(const TPicture& got, const TPicture& want, int tolerance) {
  ASSERT_EQ(got.Width, want.Width);
  ASSERT_EQ(got.Height, want.Height);
  // Checked before the loop, so that an index valid for one picture is valid for the other. A
  // failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(got.Rgb.size(), want.Rgb.size());
  for (size_t i = 0; i < got.Rgb.size(); ++i)
    ASSERT_NEAR(got.Rgb[i], want.Rgb[i], tolerance) << "byte " << i;
}

class PictureTest : public UiTest {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    test::WriteFile(dir_.Path() + name, bytes);
    return dir_.Path() + name;
  }
  test::TempDir dir_;
  // Declared before the banner, which registers with it and has to be destroyed first.
  TForm form_{"Patcher", "", forms::kPatcherBounds, true};
  TImage banner_{form_, "Banner", forms::kBannerBounds};
};

TEST_F(PictureTest, JpegAndBitmapFilesLoadByTheirExtension) {
  const TPicture picture = Pattern(7, 5);
  const std::string jpeg = EncodeJpeg(picture);
  struct Case {
    const char* name;
    std::string bytes;
    int tolerance;
  };
  // The mixed-case names show that the extension is matched without regard to case. Bitmaps lose
  // nothing and must match exactly, while JPEG values may be off by up to 12.
  const Case cases[] = {
      {"banner.jpg", jpeg, 12},
      {"banner.JPEG", jpeg, 12},
      {"banner.bmp", EncodeBmp(picture, 24, false), 0},
      {"top_down.Bmp", EncodeBmp(picture, 24, true), 0},
      {"wide.bmp", EncodeBmp(picture, 32, false), 0},
      {"palette.bmp", EncodeBmp(picture, 8, false), 0},
      {"palette_top_down.bmp", EncodeBmp(picture, 8, true), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the image first, so a load that did nothing could not pass with the picture of the
    // case before.
    banner_.SetPicture(TPicture{});
    banner_.LoadFromFile(Write(c.name, c.bytes));
    ExpectNear(banner_.Picture(), picture, c.tolerance);
  }
}

TEST_F(PictureTest, FailedLoadKeepsTheShownPictureAndSaysWhy) {
  const TPicture shown = Pattern(3, 2);
  // A row of 4 pixels takes 12 bytes without padding, so cutting the last byte of this bitmap
  // removes pixel data.
  std::string bmp = EncodeBmp(Pattern(4, 4), 24, false);
  const std::string jpeg = EncodeJpeg(Pattern(16, 16));
  struct Case {
    const char* name;
    std::string bytes;
    bool write;  // false: the file does not exist
    std::string message;  // empty: any message
  };
  // An unknown extension is reported even when the file does not exist, and a dot in a folder name
  // is not taken for one. With a known extension a missing file gives the open error. Content that
  // contradicts the extension is refused, as the bitmap named .jpg and the JPEG named .bmp show.
  const Case cases[] = {
      {"banner.png", "x", true, "Unknown picture file extension (.png)"},
      {"banner.Gif", "x", true, "Unknown picture file extension (.Gif)"},
      {"banner", "x", true, "Unknown picture file extension (.)"},
      {"dir.jpg/banner", "x", false, "Unknown picture file extension (.)"},
      {"missing.jpg", "", false, "Cannot open file " + dir_.Path() + "missing.jpg"},
      {"missing.ico", "", false, "Cannot open file " + dir_.Path() + "missing.ico"},
      {"icon.ico", "\0\0\1\0", true, ""},
      {"meta.wmf", "x", true, ""},
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), true, ""},
      {"empty.jpg", "", true, ""},
      {"bitmap.jpg", bmp, true, ""},
      {"cut.bmp", bmp.substr(0, bmp.size() - 1), true, "Bitmap image is not valid"},
      {"jpeg.bmp", jpeg, true, "Bitmap image is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    banner_.SetPicture(shown);
    const std::string path = c.write ? Write(c.name, c.bytes) : dir_.Path() + c.name;
    try {
      banner_.LoadFromFile(path);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      // Where no text is given, any message will do as long as it is not empty.
      if (!c.message.empty()) {
        EXPECT_EQ(e.Message(), c.message);
      }
      EXPECT_FALSE(e.Message().empty());
    }
    EXPECT_EQ(banner_.Picture().Rgb, shown.Rgb);
    EXPECT_EQ(banner_.Picture().Width, shown.Width);
  }
}

TEST(PictureDecoders, DamagedBitmapsAreRefused) {
  const std::string good = EncodeBmp(Pattern(4, 3), 8, false);
  // The undamaged file must decode, so that each refusal below can be put down to the one field
  // that was changed.
  ASSERT_NO_THROW(DecodeBmp(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // The picture has 12 colours. A palette count of 1 leaves every index above 0 without a colour,
  // and 257 is more than 8 bits can number.
  const Case cases[] = {
      {"magic", 0, 0x4D43},         {"header size", 14, 12},       {"zero width", 18, 0},
      {"negative width", 18, 0xFFFFFFFF}, {"planes", 26, 2},     {"16 bits", 28, 16},
      {"run-length", 30, 1},        {"pixel offset past end", 10, 0x7FFFFFF0},
      {"palette too large", 46, 257}, {"huge picture", 22, 0x7FFFFFFF},
      {"palette shorter than an index", 46, 1},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    // Planes and bit depth are 16-bit fields side by side. A 32-bit write at 26 would also set the
    // depth to zero, and the case would no longer test the planes alone.
    if (c.at == 26 || c.at == 28) {
      bad[c.at] = static_cast<char>(c.value);
      bad[c.at + 1] = 0;
    } else if (c.at == 0) {
      bad[0] = 'C';
    } else {
      Put32(bad, c.at, c.value);
    }
    EXPECT_THROW(DecodeBmp(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), Exception) << c.what;
  }
  // Nothing at all, one byte short of the file header, one byte short of both headers, and one
  // pixel missing at the end.
  for (size_t cut : {size_t{0}, size_t{13}, size_t{53}, good.size() - 1})
    EXPECT_THROW(DecodeBmp(reinterpret_cast<const uint8_t*>(good.data()), cut), Exception) << cut;
}

TEST(PictureDecoders, DefaultBannerAndIconHaveTheirSizes) {
  const TPicture banner = DecodeJpeg(forms::DefaultBannerJpeg(), forms::DefaultBannerJpegSize());
  EXPECT_EQ(banner.Width, 468);
  EXPECT_EQ(banner.Height, 60);
  EXPECT_EQ(banner.Rgb.size(), 468u * 60 * 3);
  const TPicture& icon = forms::WindowIcon();
  EXPECT_EQ(icon.Width, 64);
  EXPECT_EQ(icon.Height, 64);
  ASSERT_EQ(icon.Rgb.size(), 64u * 64 * 3);
  std::set<uint32_t> colours;
  // Packs the three bytes of a pixel into one number, so that the set counts distinct colours.
  for (size_t i = 0; i < icon.Rgb.size(); i += 3) colours.insert(icon.Rgb[i] << 16 | icon.Rgb[i + 1] << 8 | icon.Rgb[i + 2]);
  EXPECT_LE(colours.size(), 256u);
  // More than two colours rules out an icon that decoded to a blank or two-tone area.
  EXPECT_GT(colours.size(), 2u);
}

}  // namespace
}  // namespace kel::ui
