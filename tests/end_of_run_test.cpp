// The end of a run: the wait, the server's popup text in the message window, "login.cfg"
// and the client start, also after a cancel and when the popup cannot be fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "run/config.h"
#include "run/dialogs.h"
#include "support/patch_run.h"

namespace kel::test {
namespace {

// The German texts that the language file gives for the English keys "Local version is up to date"
// and, below, the client start. Message lines are compared in their translated form.
const std::string kUpToDate = "Lokale Version ist aktuell";
const std::string kStarting = "Starte Client";

class EndOfRun : public PatchRun {
 protected:
  // Records what the message window shows, and what the run had done by then.
  void CapturePopup(TestPatcher& t) {
    t.Ui().OnModal = [this, &t](ui::TForm& form) {
      auto* popup = dynamic_cast<TMessageForm*>(&form);
      // Other modal forms are let through without touching the captured values.
      if (!popup) return ui::mrNone;
      ++popups;
      popup_caption = form.Caption();
      popup_lines = popup->mText.Lines();
      main_visible_at_popup = t.Window().Visible();
      // The state is copied while the window is open, because after the run it could no longer be
      // told whether the wait, the hiding and the deletion came before the popup or after it.
      waits_at_popup = waits.size();
      last_line_at_popup = t.MemoLines().back();
      copy_at_popup = Exists(t.ProgramDir() + "popup.txt");
      form.Close();  // the player closes it with the close box
      return ui::mrNone;
    };
  }

  int popups = 0;
  std::string popup_caption;
  std::vector<std::string> popup_lines;
  // This flag and copy_at_popup start with the value that the tests do not expect, so a popup that
  // was never captured cannot pass for a correct one.
  bool main_visible_at_popup = true;
  size_t waits_at_popup = 0;
  std::string last_line_at_popup;
  bool copy_at_popup = true;
};

class EndOfRunNoPopup : public EndOfRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(EndOfRunNoPopup, FetchesAndShowsNothing) {
  // The server's version equals the installed one, so the run skips the patch loop and goes
  // straight to its end.
  KeyValues keys = {{"Version", "4"}};
  // "missing" is a marker of the test and leaves the key out of the version file; the other
  // parameters are served as the key's value.
  if (GetParam() != "missing") keys.emplace_back("Popup", GetParam());
  ServeVersion(keys);
  // The text is available on the server, so a wrong request would succeed and be seen in the
  // request list and in the popup count.
  server.SetFile("srv/popup.txt", "never shown");
  TestPatcher t(RunConfig({{"Version", "4"}}));
  CapturePopup(t);
  t.Window().Run();
  EXPECT_TRUE(server.RequestsFor("srv/popup.txt").empty());
  EXPECT_EQ(popups, 0);
  EXPECT_TRUE(t.Ui().ModalForms.empty());
  EXPECT_EQ(t.MemoLines().back(), kUpToDate);
}

// Zero, a negative number and an absent key all mean no popup.
INSTANTIATE_TEST_SUITE_P(Settings, EndOfRunNoPopup, ::testing::Values("0", "-1", "missing"));

// One popup text as the server sends it, and the lines that the message window must make of it.
struct PopupText {
  std::string name;
  std::string text;
  std::vector<std::string> lines;
};
// GoogleTest finds this overload by the argument's type and prints the short name instead of the
// raw bytes of the structure.
void PrintTo(const PopupText& c, std::ostream* os) { *os << c.name; }

class EndOfRunPopup : public EndOfRun, public ::testing::WithParamInterface<PopupText> {};

TEST_P(EndOfRunPopup, ShowsTheLinesOnceTheWindowIsHidden) {
  ServeVersion({{"Version", "4"}, {"Popup", "1"}});
  server.SetFile("srv/popup.txt", GetParam().text);
  TestPatcher t(RunConfig({{"Version", "4"}}));
  CapturePopup(t);
  t.Window().Run();

  EXPECT_EQ(popups, 1);
  EXPECT_EQ(popup_caption, "Message");
  EXPECT_EQ(popup_lines, GetParam().lines);
  EXPECT_FALSE(main_visible_at_popup);
  // One wait is already recorded when the popup opens, so the player sees the finished message
  // list first.
  EXPECT_EQ(waits_at_popup, 1u);  // after the wait
  // The popup leaves no line of its own in the message list.
  EXPECT_EQ(last_line_at_popup, kUpToDate);
  EXPECT_FALSE(copy_at_popup);  // read and deleted before the window opens
  EXPECT_FALSE(Exists(t.ProgramDir() + "popup.txt"));
  EXPECT_EQ(server.RequestsFor("srv/popup.txt").size(), 1u);
  EXPECT_EQ(t.Ui().ModalForms, std::vector<std::string>{"MessageForm"});
}

// A line end at the end of the text adds no empty line, while an empty line in the middle is kept.
// The NUL case passes its length, 9, because a string built from the bare literal would stop at
// the NUL; "b" before it still counts as a line, and "c" and "d" are dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, EndOfRunPopup,
    ::testing::Values(PopupText{"three_crlf_lines", "Eins\r\nZwei\r\nDrei\r\n", {"Eins", "Zwei", "Drei"}},
                      PopupText{"lone_lf_and_cr", "a\nb\rc", {"a", "b", "c"}},
                      PopupText{"empty_line_kept", "a\r\n\r\nb", {"a", "", "b"}},
                      PopupText{"nul_ends_the_text", std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}},
                      PopupText{"empty", "", {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(EndOfRun, PopupIsRequestedWholeAfterAResumedDownload) {
  WriteFile(game.Path() + "artidx.mul", "");
  WriteFile(game.Path() + "art.mul", "");
  // Noise does not compress, so the patch file is longer than the 100 bytes stored below, whether
  // or not it is packed.
  const std::string patch = MakePatchFile(ArtRecord(0, 0, NoiseBytes(2000)));
  ServeVersion({{"Version", "1"}, {"Popup", "1"}, {"EnableDownloadResume", "1"}});
  server.SetFile("srv/patch_1.kel", patch);
  server.SetFile("srv/popup.txt", "Hallo\r\n");
  TestPatcher t(RunConfig());
  // An earlier run's unfinished download: the first 100 bytes of the patch, which the run has to
  // continue instead of starting over.
  WriteFile(Patches(t) + "download_1.kel", patch.substr(0, 100));
  CapturePopup(t);
  t.Window().Run();

  ASSERT_EQ(server.RequestsFor("srv/patch_1.kel").size(), 1u);
  // Range positions count from 0, so with bytes 0 to 99 on disk the request starts at 100.
  EXPECT_EQ(server.RequestsFor("srv/patch_1.kel")[0].Header("Range"), "bytes=100-");
  ASSERT_EQ(server.RequestsFor("srv/popup.txt").size(), 1u);
  // The start position of the resumed patch must not carry over: 100 lies far behind the end of
  // the 7-byte popup text.
  EXPECT_FALSE(server.RequestsFor("srv/popup.txt")[0].HasHeader("Range"));
  EXPECT_EQ(popup_lines, std::vector<std::string>{"Hallo"});
  // The stored version shows that the stored part and the fetched rest made a patch that could be
  // installed.
  EXPECT_EQ(StoredValue(t, "Version"), "1");
}

// No popup.txt is served, so the GET fails inside the end of the run. The failure goes to the
// handler in Run, and the abort procedure adds the message, waits once more and saves the list;
// the client step is never reached.
TEST_F(EndOfRun, MissingPopupEndsTheRunWithoutTheClient) {
  ServeVersion({{"Version", "4"}, {"Popup", "1"}});
  TestPatcher t(RunConfig({{"Version", "4"}, {"DoNotStartClientAfterPatching", "0"}, {"Client", "client.sh"}}));
  WriteClientScript(game.Path() + "client.sh");
  CapturePopup(t);
  t.Window().Run();

  std::vector<std::string> memo = t.MemoLines();
  ASSERT_GE(memo.size(), 2u);
  EXPECT_EQ(memo[memo.size() - 2], kUpToDate);
  EXPECT_NE(memo.back().find("404"), std::string::npos) << memo.back();
  // The list is saved after the error message was added, so the file holds that line too.
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), memo);
  EXPECT_EQ(popups, 0);
  // The login file belongs to the client start; its absence shows that the run ended before that
  // step.
  EXPECT_FALSE(Exists(game.Path() + "login.cfg"));
  EXPECT_EQ(waits, (std::vector<uint32_t>{5000, 5000}));  // the end's wait and the abort's
}

// One setting and client path, with the result expected from them.
struct ClientCase {
  std::string name;
  std::string setting;    // DoNotStartClientAfterPatching
  std::string client;     // Client, relative to the game folder
  std::string subfolder;  // where the client lies and runs ("" for the game folder)
  bool starts;
};
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class EndOfRunClient : public EndOfRun, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(EndOfRunClient, StartsUnlessTheSettingIsOne) {
  const ClientCase& c = GetParam();
  ServeVersion({{"Version", "4"}});
  TestPatcher t(RunConfig(
      {{"Version", "4"}, {"DoNotStartClientAfterPatching", c.setting}, {"Client", c.client}, {"LoginString", "LS 1"}}));
  const std::string folder = game.Path() + c.subfolder;
  if (!c.subfolder.empty()) std::filesystem::create_directory(folder);
  WriteClientScript(game.Path() + c.client);
  // Old content tells a rewritten login file from one that was left alone.
  WriteFile(game.Path() + "login.cfg", "old\r\n");
  t.Window().Run();

  std::vector<std::string> log = ReadLines(t.ProgramDir() + "patcher.log");
  ASSERT_FALSE(log.empty());
  // The message list is saved after its last line, so "Starte Client" is in the file as well.
  EXPECT_EQ(log, t.MemoLines());
  EXPECT_FALSE(t.Window().Visible());
  if (!c.starts) {
    EXPECT_EQ(log.back(), kUpToDate);
    EXPECT_EQ(CountLines(log, kStarting), 0u);
    EXPECT_EQ(ReadFile(game.Path() + "login.cfg"), "old\r\n");
    EXPECT_FALSE(Exists(folder + "marker.txt"));
    // Translate gives the empty text once the language file is closed, so a translated answer
    // proves that it is still open.
    EXPECT_EQ(t.Window().Translate("Cancel"), "Abbrechen");  // the language file stays open
    return;
  }
  EXPECT_EQ(log.back(), kStarting);
  EXPECT_EQ(log[log.size() - 2], kUpToDate);
  EXPECT_EQ(ReadFile(game.Path() + "login.cfg"), "LS 1\r\n");
  // The client is a process of its own and may still be running when Run returns, so its marker
  // has to be waited for.
  ASSERT_TRUE(WaitForFile(folder + "marker.txt"));
  EXPECT_EQ(ReadFile(folder + "marker.txt"), PhysicalFolder(folder) + "\n");  // its working folder
  EXPECT_EQ(t.Window().Translate("Cancel"), "");  // the language file is closed
}

// Only the value 1 keeps the client from starting; 2 and -1 start it just as 0 does. In the
// subfolder case the client runs in its own folder, while the login file is still written in the
// game folder.
INSTANTIATE_TEST_SUITE_P(Settings, EndOfRunClient,
                         ::testing::Values(ClientCase{"zero", "0", "client.sh", "", true},
                                           ClientCase{"one", "1", "client.sh", "", false},
                                           ClientCase{"two", "2", "client.sh", "", true},
                                           ClientCase{"minus_one", "-1", "client.sh", "", true},
                                           ClientCase{"subfolder", "0", "bin/client.sh", "bin/", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EndOfRun, ClientGetsNoneOfThePatchersConnections) {
  ServeVersion({{"Version", "4"}});
  TestPatcher t(RunConfig({{"Version", "4"}, {"DoNotStartClientAfterPatching", "0"}, {"Client", "client.sh"}}));
  const std::string script = game.Path() + "client.sh";
  // The listing shows the open descriptors of ls, which it inherits through the shell from the
  // patcher. It goes to a temporary name first and is renamed when complete, so that the wait
  // below cannot find a half-written file.
  WriteFile(script, "#!/bin/sh\nls -l /proc/self/fd > fds.tmp; mv fds.tmp fds.txt\n");
  // Without the execute permission the script could not be started as a program.
  chmod(script.c_str(), 0755);
  t.Window().Run();
  ASSERT_TRUE(WaitForFile(game.Path() + "fds.txt"));
  const std::string fds = ReadFile(game.Path() + "fds.txt");
  // On Linux a socket appears in this listing as a link to "socket:[number]". A client that
  // inherited one would hold the patcher's connection open for as long as it runs.
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  // The same for files: no descriptor may lead into the program folder.
  EXPECT_EQ(fds.find(t.ProgramDir()), std::string::npos) << fds;
}

// Without a LoginString the login file is still written, as a bare CR LF, and the client still
// starts.
TEST_F(EndOfRun, MissingLoginStringGivesAnEmptyLine) {
  ServeVersion({{"Version", "4"}});
  TestPatcher t(RunConfig({{"Version", "4"}, {"DoNotStartClientAfterPatching", "0"}, {"Client", "client.sh"}}));
  WriteClientScript(game.Path() + "client.sh");
  t.Window().Run();
  EXPECT_EQ(ReadFile(game.Path() + "login.cfg"), "\r\n");
  EXPECT_TRUE(WaitForFile(game.Path() + "marker.txt"));
}

TEST_F(EndOfRun, MissingClientIsNotReported) {
  ServeVersion({{"Version", "4"}});
  TestPatcher t(RunConfig({{"Version", "4"}, {"DoNotStartClientAfterPatching", "0"}, {"Client", "nothing.exe"}}));
  t.Window().Run();
  // The start is announced and no error line follows, although the file does not exist.
  EXPECT_EQ(t.MemoLines().back(), kStarting);
  EXPECT_EQ(ReadFile(game.Path() + "login.cfg"), "\r\n");
  // A single wait shows that the failed start did not lead into the abort procedure, which would
  // wait a second time.
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
}

// The cancel comes during the installation of a patch with two records. The run must stop before
// the second record and still go through its normal end: wait, popup, login file and client.
TEST_F(EndOfRun, AfterACancelThePopupClosesItselfAndTheClientStarts) {
  WriteFile(game.Path() + "artidx.mul", "");
  WriteFile(game.Path() + "art.mul", "");
  ServeVersion({{"Version", "1"}, {"Popup", "1"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(ArtRecord(0, 0, "A") + ArtRecord(1, 0, "B")));
  server.SetFile("srv/popup.txt", "Hallo\r\n");
  TestPatcher t(RunConfig({{"DoNotStartClientAfterPatching", "0"}, {"Client", "client.sh"}, {"LoginString", "go"}}));
  WriteClientScript(game.Path() + "client.sh");
  CapturePopup(t);
  bool clicked = false;
  t.Ui().OnProcessMessages = [&](int) {
    // The click waits for the line that announces the installation. The flag limits it to one,
    // since messages are processed again while that line is still the last.
    if (clicked || t.MemoLines().back() != "Installiere Patch") return;
    clicked = true;
    t.Window().btnCancel.Click();
  };
  t.Window().Run();

  ASSERT_TRUE(clicked);
  EXPECT_EQ(ReadFile(game.Path() + "art.mul"), "A");  // the second record never began
  // A cancelled patch is not recorded as installed, so the version stays unset.
  EXPECT_EQ(StoredValue(t, "Version"), "");
  // The popup was fetched and shown, and closed at once without the player.
  EXPECT_EQ(server.RequestsFor("srv/popup.txt").size(), 1u);
  EXPECT_EQ(t.Ui().ModalForms, std::vector<std::string>{"MessageForm"});
  // The form is listed as shown, but the capture never ran for it, so nothing in the test closed
  // it.
  EXPECT_EQ(popups, 0);
  EXPECT_FALSE(Exists(t.ProgramDir() + "popup.txt"));
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log").back(), kStarting);
  EXPECT_EQ(ReadFile(game.Path() + "login.cfg"), "go\r\n");
  EXPECT_TRUE(WaitForFile(game.Path() + "marker.txt"));
  // Only the wait of the normal end: a cancel here does not pass through the abort procedure.
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
}

// The process's current folder, changed for the lifetime of the object.
class CurrentFolder {
 public:
  // The old folder is read in the initializer, before the body changes it; the other way round,
  // the destructor would return to the wrong folder.
  explicit CurrentFolder(const std::string& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CurrentFolder() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

// A folder dialog that the player cancelled leaves no game folder: the run checks for a
// newer patcher, the version and the news, and then ends with one line instead of writing
// a patch's files, "login.cfg" or starting a client in the current folder.
TEST_F(EndOfRun, WithoutAGameFolderNothingIsWrittenOrStartedInTheCurrentFolder) {
  // The patch can be fetched, so its absence from the requests below means that the run never
  // asked for it.
  server.SetFile("srv/patch_1.kel", MakePatchFile(WholeFileRecord("new.txt", "patched")));
  struct Case {
    std::string uo_path;  // "missing": no UOPath in config.xml
    std::string server_version;
  };
  // A path that is only a separator counts as no folder, like a missing one. Server version 1 asks
  // for patching and stops in its set-up; server version 0 has nothing to patch, so there the end
  // of the run must refuse to start the client.
  for (const Case& c : {Case{"missing", "1"}, Case{"\\", "1"}, Case{"/", "1"}, Case{"missing", "0"}}) {
    SCOPED_TRACE(c.uo_path + ", server version " + c.server_version);
    ServeVersion({{"Version", c.server_version}, {"Shardinfo", "News"}});
    TempDir current;
    WriteClientScript(current.Path() + "client.sh");
    // Declared after the temporary folder and so destroyed before it: the process has left the
    // folder by the time it is removed.
    CurrentFolder in(current.Path());
    KeyValues pairs = {{"Servername", Srv()}, {"DoNotStartClientAfterPatching", "0"}, {"Client", "client.sh"},
                       {"LoginString", "go"}};
    if (c.uo_path != "missing") pairs.push_back({"UOPath", c.uo_path});
    TestPatcher t(ConfigXml(pairs));
    // The folder dialog was shown once, before Run was called.
    EXPECT_EQ(t.Ui().FolderTitles.size(), 1u);
    // The list belongs to the fixture and grows across the cases; cleared here, it holds only the
    // waits of this run.
    waits.clear();
    t.Window().Run();

    const std::vector<std::string> memo = t.MemoLines();
    EXPECT_EQ(memo.back(), kNoGameFolderMessage);
    // The message appears once, so the run did not meet the missing folder a second time on its
    // way out.
    EXPECT_EQ(CountLines(memo, kNoGameFolderMessage), 1u);
    EXPECT_EQ(CountLines(memo, "Lokale Version:"), 1u) << "the version check ran";
    EXPECT_EQ(t.Window().MemoShardinfo.Lines(), std::vector<std::string>{"News"});
    EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), memo);
    EXPECT_EQ(CountLines(memo, kStarting), 0u);
    EXPECT_TRUE(server.RequestsFor("srv/patch_1.kel").empty());
    EXPECT_EQ(waits, std::vector<uint32_t>{5000});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a client started would write its marker
    // The script put there by the test is still the only entry: no "new.txt", no "login.cfg" and
    // no marker of a started client.
    EXPECT_EQ(FolderNames(current.Path()), std::vector<std::string>{"client.sh"});
    EXPECT_EQ(StoredValue(t, "Version"), "");
  }
}

// A game folder stored without its final separator (edited by hand) is the folder it names.
TEST_F(EndOfRun, AGameFolderWithoutItsSeparatorIsTheFolderItNames) {
  TempDir parent;
  // No separator at the end, so a path joined by plain appending would become "gamenew.txt" beside
  // the folder instead of "new.txt" inside it.
  const std::string folder = parent.Path() + "game";
  std::filesystem::create_directory(folder);
  WriteClientScript(folder + "/client.sh");
  ServeVersion({{"Version", "1"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(WholeFileRecord("new.txt", "patched")));
  KeyValues pairs = {{"UOPath", folder}, {"Servername", Srv()}, {"DoNotStartClientAfterPatching", "0"},
                     {"Client", "client.sh"}, {"LoginString", "go"}};
  TestPatcher t(ConfigXml(pairs));
  t.Window().Run();
  EXPECT_EQ(t.MemoLines().back(), kStarting);
  EXPECT_EQ(ReadFile(folder + "/new.txt"), "patched");
  EXPECT_EQ(ReadFile(folder + "/login.cfg"), "go\r\n");
  EXPECT_TRUE(WaitForFile(folder + "/marker.txt"));
  // The parent holds nothing but the folder, so no file was written beside it under a joined name.
  EXPECT_EQ(FolderNames(parent.Path()), std::vector<std::string>{"game"});
  // The separator is added only for use; the stored setting stays as the player wrote it.
  EXPECT_EQ(StoredValue(t, "UOPath"), folder);
}

}  // namespace
}  // namespace kel::test
