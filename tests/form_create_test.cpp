// The main window's creation: language file defaults, looked-up texts, the game folder
// question, caption, banner and version label; and the texts and logs of the window.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "run/texts.h"
#include "support/fixture.h"
#include "support/patch_builder.h"

namespace kel::test {
namespace {

// Returns the text before the first '=' of each line, in file order, so callers can compare
// position by position. "Cancel=Abbrechen" gives "Cancel"; section lines starting with '[' and
// lines without '=' are skipped, and a value may itself contain '='.
std::vector<std::string> LanguageKeysInFile(const std::string& path) {
  std::vector<std::string> keys;
  for (const std::string& line : ReadLines(path)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && !line.empty() && line[0] != '[') keys.push_back(line.substr(0, eq));
  }
  return keys;
}

TEST(FormCreate, FirstStartWritesAllDefaultsInOrderAndShowsGermanTexts) {
  TestPatcher t;
  ASSERT_EQ(LanguageDefaults().size(), 49u);
  std::vector<std::string> keys = LanguageKeysInFile(t.ProgramDir() + "language.ini");
  // Both sizes are asserted, not just expected, because the loop below indexes the default table
  // with positions taken from the file.
  ASSERT_EQ(keys.size(), 49u);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], LanguageDefaults()[i].English) << i;
  EXPECT_EQ(ReadLines(t.ProgramDir() + "language.ini").front(), "[Language]");
  EXPECT_EQ(t.Window().btnCancel.Caption(), "Abbrechen");
  EXPECT_EQ(t.Window().Balken.Hint(), "Momentaner Patch");
  EXPECT_EQ(t.Window().BalkenGesamt.Hint(), "Gesamter Patchvorgang");
  EXPECT_EQ(t.Window().Version.Caption(), "Patcherversion: 39");
  // The literal is split after \xE4 because a hex escape takes every hex digit that follows, and
  // the 'c' of "chster" is one.
  EXPECT_EQ(t.Window().Translate("Next index"), "N\xE4" "chster Index");
  EXPECT_TRUE(std::filesystem::is_directory(t.ProgramDir() + "patches"));
  EXPECT_TRUE(t.Ui().FolderTitles.empty());
}

TEST(FormCreate, UpdateServerKeyCarriesTheUrl) {
  const TLanguageDefault row = LanguageDefaults()[20];
  // The address is part of the key as well as of the German text, so with another URL an existing
  // line in language.ini no longer matches this key.
  EXPECT_EQ(row.English, "Searching for patcher updates at " + UpdateServerURL());
  EXPECT_EQ(row.German, "Suche nach Patcherupdates von " + UpdateServerURL());
  EXPECT_EQ(UpdateServerURL().back(), '/');
}

TEST(FormCreate, ExistingKeysAreKeptAndOtherCaseCountsAsPresent) {
  // A start with a complete file writes nothing; a key in other letter case is not added again.
  {
    TestPatcher first;
    std::string path = first.ProgramDir() + "language.ini";
    std::string text = ReadFile(path);
    size_t at = text.find("Cancel=Abbrechen");
    ASSERT_NE(at, std::string::npos);
    // 16 is the length of "Cancel=Abbrechen", just as 11 below is that of "Done=Fertig"; both
    // counts must follow if the searched texts change.
    text.replace(at, 16, "CANCEL=Stop");
    size_t done = text.find("Done=Fertig");
    text.replace(done, 11, "Done=");
    WriteFile(path, text);
    // Creating the fixture's window already wrote the file, so the handler is called a second time
    // here to make it read the edited one.
    first.Window().FormCreate();
    // Byte equality covers both edits: CANCEL does not lead to an added Cancel line, and the
    // emptied Done is not filled in again.
    EXPECT_EQ(ReadFile(path), text);
    EXPECT_EQ(first.Window().btnCancel.Caption(), "Stop");
    // An empty value counts as a translation and is returned as it is; only a key missing from the
    // file falls back to its own text.
    EXPECT_EQ(first.Window().Translate("Done"), "");
    EXPECT_EQ(first.Window().Translate("not a key"), "not a key");
  }
}

// The UOPath value found in the configuration at start, and whether the window must ask for the
// folder because of it.
struct FolderCase {
  std::string stored;
  bool asks;
};

class FormCreateFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FormCreateFolder, AsksOnlyForEmptyOrBareSeparator) {
  TestPatcher t(ConfigXml({{"UOPath", GetParam().stored}}));
  EXPECT_EQ(t.Ui().FolderTitles.size(), GetParam().asks ? 1u : 0u);
  if (GetParam().asks) {
    EXPECT_EQ(t.Ui().FolderTitles[0], "W\xE4" "hle dein UO-Verzeichnis");
    // No answer scripted: the dialog was cancelled, nothing stored, a quit request posted.
    EXPECT_EQ(t.Cfg().ReadString("UOPath"), GetParam().stored);
    EXPECT_TRUE(ui::Application().QuitPosted());
  }
}

// The single space shows that the stored value is not trimmed before the check: it counts as a
// folder, while either separator alone counts as none.
INSTANTIATE_TEST_SUITE_P(Stored, FormCreateFolder,
                         ::testing::Values(FolderCase{"", true}, FolderCase{"\\", true}, FolderCase{"/", true},
                                           FolderCase{" ", false}, FolderCase{"/games/uo/", false}));

TEST(FormCreate, ChosenFolderIsStoredWithSeparator) {
  // The separator is appended without looking at how the answer ends, which is why "/" is stored
  // as "//".
  for (auto [answer, stored] : std::vector<std::pair<std::string, std::string>>{{"/games/uo", "/games/uo/"},
                                                                                {"/", "//"}}) {
    TempDir program;
    SetProgramFolderForTests(program.Path());
    auto& ui = ui::UseHeadlessBackend();
    ui::Application().Reset();
    // The answer has to be queued before the window is constructed, because the question is asked
    // during construction.
    ui.FolderAnswers.push_back(answer);
    WriteFile(program.Path() + "config.xml", ConfigXml({{"ProgName", "My Shard"}}));
    TConfig config;
    // Config points at a local object, so it is set before the window is built and cleared after
    // the inner scope has destroyed the window, before the object itself goes away.
    Config = &config;
    config.LoadFromFile(program.Path() + "config.xml");
    {
      TPatcher window;
      EXPECT_EQ(config.ReadString("UOPath"), stored);
      EXPECT_FALSE(ui::Application().QuitPosted());
      EXPECT_EQ(window.Caption(), "My Shard");
      EXPECT_EQ(window.FProgName, "My Shard");
    }
    // A second object loaded from the same file proves that the chosen folder reached the disk and
    // not just the configuration in memory.
    TConfig reread;
    reread.LoadFromFile(program.Path() + "config.xml");
    EXPECT_EQ(reread.ReadString("UOPath"), stored);
    Config = nullptr;
    SetProgramFolderForTests("");
  }
}

TEST(FormCreate, MissingProgNameGivesEmptyCaption) {
  TestPatcher t;
  // The caption is assigned even without a ProgName, so the window does not keep the "KeL Patcher"
  // it starts with.
  EXPECT_EQ(t.Window().Caption(), "");
}

// One banner setting: the configured name, whether a file of that name is put into the program
// folder, the setting expected afterwards, and whether the picture is replaced.
struct BannerCase {
  std::string name;
  bool file_present;
  std::string stored_after;
  bool loaded;
};

class FormCreateBanner : public ::testing::TestWithParam<BannerCase> {};

TEST_P(FormCreateBanner, LoadsOnlySafeNamesOfFilesInTheProgramFolder) {
  const BannerCase& c = GetParam();
  TempDir game;
  // UOPath names an existing folder so that the folder question does not come up in this test.
  std::string config = ConfigXml({{"UOPath", game.Path()}, {"Banner", c.name}});
  // The banner file is written before the window exists, as a 2 x 1 BMP.
  std::string bmp = "BM" + Le32(62) + Le32(0) + Le32(54) + Le32(40) + Le32(2) + Le32(1) + Le16(1) + Le16(24) +
                    Le32(0) + Le32(8) + Le32(2835) + Le32(2835) + Le32(0) + Le32(0) +
                    std::string("\x00\x00\xFF\x00\xFF\x00\x00\x00", 8);
  TempDir program;
  SetProgramFolderForTests(program.Path());
  // The picture takes 62 bytes: 54 of headers, then one row of two 3-byte pixels, padded from 6 to
  // 8 because BMP rows end on 4-byte boundaries.
  if (c.file_present) WriteFile(program.Path() + c.name, bmp);
  ui::UseHeadlessBackend();
  WriteFile(program.Path() + "config.xml", config);
  TConfig store;
  Config = &store;
  store.LoadFromFile(program.Path() + "config.xml");
  {
    TPatcher window;
    // A plain name whose file is missing is cleared from the configuration, while a name with a
    // path or drive part, such as "../banner.bmp", stays stored and is just not loaded.
    EXPECT_EQ(store.ReadString("Banner"), c.stored_after);
    if (c.loaded) {
      // The size tells the pictures apart: 2 x 1 can only come from the file written above.
      EXPECT_EQ(window.Banner.Picture().Width, 2);
      EXPECT_EQ(window.Banner.Picture().Height, 1);
    } else {
      EXPECT_EQ(window.Banner.Picture().Width, 468);  // the default banner
      EXPECT_EQ(window.Banner.Picture().Height, 60);
    }
  }
  Config = nullptr;
  SetProgramFolderForTests("");
}

INSTANTIATE_TEST_SUITE_P(Names, FormCreateBanner,
                         ::testing::Values(BannerCase{"banner.bmp", true, "banner.bmp", true},
                                           BannerCase{"banner.bmp", false, "", false},
                                           BannerCase{"", false, "", false},
                                           BannerCase{"../banner.bmp", false, "../banner.bmp", false},
                                           BannerCase{"..\\banner.bmp", false, "..\\banner.bmp", false},
                                           BannerCase{"sub/banner.bmp", false, "sub/banner.bmp", false},
                                           BannerCase{"c:banner.bmp", false, "c:banner.bmp", false}));

TEST(FormCreate, UnwritableLanguageFileEndsTheHandlerThere) {
  TempDir program;
  SetProgramFolderForTests(program.Path());
  // A folder in the file's place makes writing fail whatever rights the test runs with.
  std::filesystem::create_directory(program.Path() + "language.ini");
  ui::UseHeadlessBackend();
  WriteFile(program.Path() + "config.xml", ConfigXml({{"ProgName", "Shard"}}));
  TConfig store;
  Config = &store;
  store.LoadFromFile(program.Path() + "config.xml");
  {
    TPatcher window;
    // These are the window's initial values. The texts, caption and version label are set after
    // the language file is written, so the failure leaves them untouched; the error goes to
    // bugreport.txt and does not leave the constructor.
    EXPECT_EQ(window.btnCancel.Caption(), "Abbrechen");
    EXPECT_EQ(window.Balken.Hint(), "");
    EXPECT_EQ(window.Caption(), "KeL Patcher");
    EXPECT_EQ(window.FProgName, "");
    EXPECT_EQ(window.Version.Caption(), "");
    EXPECT_NE(ReadFile(program.Path() + "bugreport.txt").find("Unable to write to " + program.Path() + "language.ini"),
              std::string::npos);
    // The language file is open all the same: lookups give the keys themselves.
    EXPECT_EQ(window.Translate("Cancel"), "Cancel");
  }
  Config = nullptr;
  SetProgramFolderForTests("");
}

TEST(Texts, LogLinesAppendAndMessageListIsSaved) {
  TestPatcher t;
  WriteLog("first");
  WriteLog("zweite \xD6");
  // Each call adds one line ending in CR LF, and the byte \xD6 is written unconverted.
  EXPECT_EQ(ReadFile(t.ProgramDir() + "log.txt"), "first\r\nzweite \xD6\r\n");
  t.Window().Memo.Add("a");
  t.Window().Memo.Add("");
  t.Window().SaveMessageList();
  // The empty entry keeps its own line break, hence two in a row.
  EXPECT_EQ(ReadFile(t.ProgramDir() + "patcher.log"), "a\r\n\r\n");
  // The saved file has to go first, since a folder cannot be created under a name already taken.
  std::filesystem::remove(t.ProgramDir() + "patcher.log");
  std::filesystem::create_directory(t.ProgramDir() + "patcher.log");
  try {
    t.Window().SaveMessageList();
    // FAIL records the failure and returns from the test; it throws nothing the handler below
    // could catch.
    FAIL() << "saving into a folder must fail";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cannot create file " + t.ProgramDir() + "patcher.log");
  }
}

TEST(Texts, ClosedLanguageFileGivesEmptyTexts) {
  TestPatcher t;
  // Without an open file even the fallback to the key is gone, unlike a lookup that merely finds
  // no entry.
  t.Window().FLanguageFile.reset();
  EXPECT_EQ(t.Window().Translate("Cancel"), "");
}

}  // namespace
}  // namespace kel::test
