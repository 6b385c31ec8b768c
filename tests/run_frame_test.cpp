// The frame of a run on the headless backend against a local server: defaults, the
// self-update check, the version check, news, banner, version lines, the decision, the
// abort procedure, and the progress shown by the transfer events.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "run/config.h"
#include "support/fixture.h"
#include "support/http_server.h"
#include "support/patch_builder.h"
#include "support/patch_run.h"

namespace kel::test {
namespace {

// Drives whole patcher runs in one process and checks what they leave behind. A run test puts
// reply files on the local server, builds a TestPatcher from a config text and calls Run on its
// window. It then compares memo lines, config values, files on disk, recorded waits or the
// requests the server saw. The replies have to be in place before Run, which fetches them. Cases
// that differ only in data are parameterised suites on top of the RunFrame fixture. The
// TransferEvents tests set up no server files: they work on the window directly, mostly by setting
// response fields and calling the transfer handlers.
const std::string kUpToDate = "Patcherversion ist aktuell";
const std::string kUnreachable = "Server f\xFC" "r Patcherupdates momentan nicht erreichbar, weiter mit Patch.";

// A server with an update folder "upd/" and a patch server folder "srv/", the waits of the
// run recorded instead of waited.
class RunFrame : public PatchRun {
 protected:
  // The config of a run; the pairs given come after the fixed ones.
  std::string Config(std::vector<std::pair<std::string, std::string>> extra = {}) {
    // DoNotStartClientAfterPatching is fixed to 1 here, so a test that needs the client start due
    // at the end has to call ConfigXml itself.
    std::vector<std::pair<std::string, std::string>> pairs = {{"UOPath", game.Path()},
                                                              {"Servername", Srv()},
                                                              {"DoNotStartClientAfterPatching", "1"}};
    pairs.insert(pairs.end(), extra.begin(), extra.end());
    return ConfigXml(pairs);
  }

  // This is the first memo line of a run. The address has to match the update folder exactly,
  // closing slash included.
  std::string Searching() const { return "Suche nach Patcherupdates von " + server.BaseUrl() + "upd/"; }
};

// Local and server version are both 10, so nothing is to be patched. The two names differ on
// purpose: the memo has to show Old and Ten, while the config keeps Old.
TEST_F(RunFrame, UpToDateRunShowsTheVersionLinesAndEnds) {
  server.SetFile("srv/version.kel", "[KEL]\r\nVersion=10\r\nVersionname=Ten\r\n");
  TestPatcher t(Config({{"Version", "10"}, {"Versionname", "Old"}}));
  t.Window().Run();
  // The split literals are needed because a hex escape swallows every hex digit after it: b and f
  // are hex digits, so "\xDC" directly followed by "berpr" would not be the single byte DC.
  std::vector<std::string> expected = {Searching(), kUpToDate, "", "Verbindung zum Server wird aufgebaut",
                                       "\xDC" "berpr\xFC" "fe version", "Lokale Version:Old", "Server Version:Ten", "",
                                       "Lokale Version ist aktuell"};
  EXPECT_EQ(t.MemoLines(), expected);
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), expected);
  EXPECT_EQ(t.Cfg().ReadString("Versionname"), "Old");  // not rewritten when nothing was patched
  // The braces make a vector with one element, so this demands exactly one wait. Its 5000 ms match
  // the default of 5 for SecToWaitAfterPatching, which this config leaves out.
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
  EXPECT_FALSE(t.Window().Visible());
  // Both control files are fetched during a run, and neither may remain in the program folder
  // afterwards.
  EXPECT_FALSE(Exists(t.ProgramDir() + "version.kel"));
  EXPECT_FALSE(Exists(t.ProgramDir() + "patcherversion.kel"));
}

// The three settings cover three ways to read a number: "x" counts as 0 and is replaced by 5, a
// missing key becomes 0, and 7 is non-zero and stays as it is.
TEST_F(RunFrame, DefaultsAreWrittenWhereTheyReadZero) {
  server.SetFile("srv/version.kel", "[KEL]\r\n");
  TestPatcher t(ConfigXml({{"UOPath", game.Path()},
                           {"Servername", server.BaseUrl() + "srv/"},
                           {"SecToWaitAfterPatching", "x"},
                           {"ShowNotAlways", "7"}}));
  // DoNotStartClientAfterPatching is missing: it becomes 0 and the client start runs; the
  // client (the game folder itself) is not a program.
  t.Cfg().WriteString("Client", "missing-client");
  t.Window().Run();
  EXPECT_EQ(t.Cfg().ReadString("SecToWaitAfterPatching"), "5");
  EXPECT_EQ(t.Cfg().ReadString("DoNotStartClientAfterPatching"), "0");
  EXPECT_EQ(t.Cfg().ReadString("ShowNotAlways"), "7");
  // The client start is announced before it is tried, and a start that fails adds no line after
  // it.
  EXPECT_EQ(t.MemoLines().back(), "Starte Client");
  // login.cfg is written although the client itself cannot be started, so its presence shows that
  // a run got as far as the client start.
  EXPECT_EQ(ReadFile(game.Path() + "login.cfg"), "\r\n");
}

TEST_F(RunFrame, NewerPatcherIsSavedNeverLoadedAndEndsTheRun) {
  server.SetFile("upd/patcherversion.kel", "[KEL]\r\nPatcherVersion=40\r\n");
  // These bytes are no loadable library, so the run can only end as expected if it stores them
  // unread.
  server.SetFile("upd/mervol_new.dll", "new library bytes");
  TestPatcher t(Config({{"ShowNotAlways", "1"}}));
  t.Window().Run();
  std::vector<std::string> expected = {Searching(), "Neue Patcherversion wird geladen",
                                       "Neue Patcherversion erfolgreich geladen", "", "Bitte Patcher neu starten"};
  EXPECT_EQ(t.MemoLines(), expected);
  EXPECT_EQ(ReadFile(t.ProgramDir() + "mervol_new.dll"), "new library bytes");
  // This end differs from that of an ordinary run: no log file, a wait of 2000 instead of 5000,
  // and a window that stays visible so that the restart request can be read.
  EXPECT_FALSE(Exists(t.ProgramDir() + "patcher.log"));
  EXPECT_EQ(waits, std::vector<uint32_t>{2000});
  EXPECT_TRUE(t.Window().Visible());
  // The run has to stop before it contacts the patch server; otherwise an old patcher would go on
  // patching.
  EXPECT_TRUE(server.RequestsFor("srv/version.kel").empty());
}

struct UpdateFailure {
  std::string name;
  std::string patcher_version;  // empty: the file is missing on the update server
  // Tells whether the window became visible at some time during the run. It also selects the memo
  // index of the error line.
  bool shown;
};

class RunFrameUpdateFailure : public RunFrame, public ::testing::WithParamInterface<UpdateFailure> {};

// A failed self-update must not keep the player from patching, so the run has to reach its usual
// last line after the error line.
TEST_P(RunFrameUpdateFailure, IsSwallowedAndTheRunGoesOn) {
  if (GetParam().patcher_version.empty()) {
    server.Remove("upd/patcherversion.kel");
  } else {
    server.SetFile("upd/patcherversion.kel", "[KEL]\r\nPatcherVersion=" + GetParam().patcher_version + "\r\n");
  }
  server.SetFile("srv/version.kel", "[KEL]\r\n");
  TestPatcher t(Config({{"ShowNotAlways", "1"}}));
  bool shown = false;
  // Visibility is sampled while messages are processed and latched with the or, because a window
  // that was shown may be hidden again when Run returns.
  t.Ui().OnProcessMessages = [&](int) { shown = shown || t.Window().Visible(); };
  t.Window().Run();
  // Guards the index 2 used below; an ASSERT leaves the test instead of reading past the end.
  ASSERT_GE(t.MemoLines().size(), 3u);
  // A library that cannot be fetched follows the loading line.
  EXPECT_EQ(t.MemoLines()[GetParam().shown ? 2 : 1], kUnreachable);
  EXPECT_EQ(t.MemoLines().back(), "Lokale Version ist aktuell");
  // With ShowNotAlways set to 1 the window stays hidden when the version file is missing, but it
  // does appear once a newer patcher has been announced.
  EXPECT_EQ(shown, GetParam().shown);
}

// In "missing" the error follows the search line directly, at index 1. In "library_missing"
// version 41 is accepted as newer, the loading line takes index 1 and the failed fetch of the
// library moves the error to index 2.
INSTANTIATE_TEST_SUITE_P(Cases, RunFrameUpdateFailure,
                         ::testing::Values(UpdateFailure{"missing", "", false},
                                           UpdateFailure{"library_missing", "41", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RunFrame, UnreachableUpdateServerIsSwallowed) {
  // The final 1 makes setenv replace a value that is already set. The test relies on nothing
  // listening on port 9 of the loopback address.
  setenv("KELPATCHER_UPDATE_URL", "http://127.0.0.1:9/", 1);
  server.SetFile("srv/version.kel", "[KEL]\r\n");
  TestPatcher t(Config());
  t.Window().Run();
  EXPECT_EQ(t.MemoLines()[1], kUnreachable);
  EXPECT_EQ(t.MemoLines()[0], "Suche nach Patcherupdates von http://127.0.0.1:9/");
}

// No version.kel is put into srv/, so the server answers 404. The abort still writes the log and
// waits as a normal end does.
TEST_F(RunFrame, PatchServerErrorEndsTheRunWithTheStatusLine) {
  TestPatcher t(Config());
  t.Window().Run();
  std::vector<std::string> lines = t.MemoLines();
  // Search line, update result, empty line, connection line and error make five, which also covers
  // the index 3 read next.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3], "Verbindung zum Server wird aufgebaut");
  EXPECT_NE(lines.back().find("404"), std::string::npos) << lines.back();
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), lines);
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
  EXPECT_FALSE(Exists(game.Path() + "login.cfg"));
}

TEST_F(RunFrame, UnreachablePatchServerEndsTheRun) {
  // DoNotStartClientAfterPatching is left out here, so the client start is not switched off. That
  // login.cfg is missing afterwards therefore shows that the abort skipped it.
  TestPatcher t(ConfigXml({{"UOPath", game.Path()}, {"Servername", "http://127.0.0.1:9/"}}));
  t.Window().Run();
  EXPECT_EQ(t.MemoLines()[3], "Verbindung zum Server wird aufgebaut");
  EXPECT_EQ(t.MemoLines().size(), 5u);
  EXPECT_FALSE(Exists(game.Path() + "login.cfg"));
}

struct NewsCase {
  // An empty string writes the key without a value, which is a different file from one without the
  // key.
  std::string shardinfo;  // "-" for a missing key
  std::vector<std::string> lines;
};

class RunFrameNews : public RunFrame, public ::testing::WithParamInterface<NewsCase> {};

// The separator is the two characters backslash and n as they stand in the ini value, not a line
// feed, which would end the value.
TEST_P(RunFrameNews, SplitsAtBackslashN) {
  std::string file = "[KEL]\r\n";
  if (GetParam().shardinfo != "-") file += "Shardinfo=" + GetParam().shardinfo + "\r\n";
  server.SetFile("srv/version.kel", file);
  TestPatcher t(Config());
  t.Window().Run();
  EXPECT_EQ(t.Window().MemoShardinfo.Lines(), GetParam().lines);
}

// A missing and an empty value both give the fallback text. Separators are not merged or trimmed:
// "end\n" gives "end" and an empty line, and two in a row give an empty line between a and b.
INSTANTIATE_TEST_SUITE_P(Texts, RunFrameNews,
                         ::testing::Values(NewsCase{"-", {"Keine Infos/News vorhanden"}},
                                           NewsCase{"", {"Keine Infos/News vorhanden"}},
                                           NewsCase{"Hello\\nWorld", {"Hello", "World"}},
                                           NewsCase{"end\\n", {"end", ""}},
                                           NewsCase{"a\\n\\nb", {"a", "", "b"}}));

struct SuffixCase {
  std::string line;  // the FileSuffix line of version.kel, empty for none
  std::string suffix;
};

class RunFrameSuffix : public RunFrame, public ::testing::WithParamInterface<SuffixCase> {};

// FileSuffix is set by the run from version.kel, so it is read only after Run. An empty line in
// the case just adds a blank line to the file.
TEST_P(RunFrameSuffix, UnsafeSuffixesFallBackToKel) {
  server.SetFile("srv/version.kel", "[KEL]\r\n" + GetParam().line + "\r\n");
  TestPatcher t(Config());
  t.Window().Run();
  EXPECT_EQ(FileSuffix, GetParam().suffix);
}

// Only "dat" is taken over. A slash, a backslash, a colon or two dots could lead a file name built
// with the suffix out of its folder, so those values give "kel".
INSTANTIATE_TEST_SUITE_P(Names, RunFrameSuffix,
                         ::testing::Values(SuffixCase{"", "kel"}, SuffixCase{"FileSuffix=dat", "dat"},
                                           SuffixCase{"FileSuffix=../x", "kel"}, SuffixCase{"FileSuffix=a\\b", "kel"},
                                           SuffixCase{"FileSuffix=c:x", "kel"}, SuffixCase{"FileSuffix=..", "kel"}));

// Builds the smallest useful bitmap: 14 bytes of file header, 40 of info header and one 24-bit
// pixel. The 3 pixel bytes are padded to 4 because bitmap rows end on a multiple of 4, so the file
// has 54 + 4 = 58 bytes.
std::string TinyBmp() {
  return "BM" + Le32(58) + Le32(0) + Le32(54) + Le32(40) + Le32(1) + Le32(1) + Le16(1) + Le16(24) + Le32(0) +
         Le32(4) + Le32(2835) + Le32(2835) + Le32(0) + Le32(0) + std::string("\x10\x20\x30\x00", 4);
}

// The config holds no banner name, so the name from the server counts as new and triggers exactly
// one fetch.
TEST_F(RunFrame, NewBannerIsFetchedSavedShownAndStored) {
  server.SetFile("srv/version.kel", "[KEL]\r\nBanner=shard.bmp\r\n");
  server.SetFile("srv/shard.bmp", TinyBmp());
  TestPatcher t(Config());
  t.Window().Run();
  EXPECT_EQ(t.Cfg().ReadString("Banner"), "shard.bmp");
  EXPECT_EQ(ReadFile(t.ProgramDir() + "shard.bmp"), TinyBmp());
  EXPECT_EQ(t.Window().Banner.Picture().Width, 1);
  EXPECT_EQ(server.RequestsFor("srv/shard.bmp").size(), 1u);
}

struct BannerRun {
  std::string name;
  std::string stored;
  std::string server_name;
  // The banner name expected in the config after the run; it equals the stored one when the
  // server's name is refused.
  std::string stored_after;
};

class RunFrameBanner : public RunFrame, public ::testing::WithParamInterface<BannerRun> {};

TEST_P(RunFrameBanner, FetchesNothing) {
  server.SetFile("srv/version.kel", "[KEL]\r\nBanner=" + GetParam().server_name + "\r\n");
  // Puts the stored banner into the program folder, so that a missing local file cannot be a
  // reason to fetch it.
  TestPatcher t(Config({{"Banner", GetParam().stored}}), [](const std::string& program) {
    WriteFile(program + "b.bmp", TinyBmp());
  });
  // Drops whatever was requested up to here, so that the check below sees only the requests of
  // Run.
  server.ClearRequests();
  t.Window().Run();
  EXPECT_EQ(t.Cfg().ReadString("Banner"), GetParam().stored_after);
  // Looks for "bmp" anywhere in the path rather than for one name, since a refused name could
  // reach the server in a changed form.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.path.find("bmp"), std::string::npos) << r.path;
}

// Names with a parent folder or a drive are ignored and the stored name survives. An empty name is
// not refused: it clears the stored one, again without a fetch.
INSTANTIATE_TEST_SUITE_P(Names, RunFrameBanner,
                         ::testing::Values(BannerRun{"unchanged", "b.bmp", "b.bmp", "b.bmp"},
                                           BannerRun{"dotdot", "b.bmp", "..\\b.bmp", "b.bmp"},
                                           BannerRun{"drive", "b.bmp", "c:b.bmp", "b.bmp"},
                                           BannerRun{"emptied", "b.bmp", "", ""}),
                         [](const auto& info) { return info.param.name; });

// A server's banner name that names no picture is never fetched or saved: it could name
// the patcher's own files. The run goes on as with a refused name.
TEST_F(RunFrame, BannerNamesThatAreNoPictureAreNotFetched) {
  for (const std::string name : {"config.xml", "libkelpatcher.so", "language.ini", "kelhost", "banner.png"}) {
    SCOPED_TRACE(name);
    server.SetFile("srv/version.kel", "[KEL]\r\nBanner=" + name + "\r\nVersion=0\r\n");
    server.SetFile("srv/" + name, "picture bytes");
    TestPatcher t(Config({{"Banner", "b.bmp"}}), [](const std::string& program) {
      WriteFile(program + "b.bmp", TinyBmp());
    });
    server.ClearRequests();
    t.Window().Run();
    EXPECT_TRUE(server.RequestsFor("srv/" + name).empty());
    EXPECT_EQ(t.Cfg().ReadString("Banner"), "b.bmp");
    EXPECT_NE(ReadFile(t.ProgramDir() + "config.xml").find("key=\"Banner\" value=\"b.bmp\""), std::string::npos);
    EXPECT_NE(ReadFile(t.ProgramDir() + name), "picture bytes");
    EXPECT_EQ(t.MemoLines().back(), "Lokale Version ist aktuell");
  }
}

// A picture of a kind that cannot be shown here is saved and stored; the shown picture
// stays, one line says why, and the run goes on to its end.
TEST_F(RunFrame, BannerOfAKindThatCannotBeShownKeepsThePictureAndTheRunGoesOn) {
  server.SetFile("srv/version.kel", "[KEL]\r\nBanner=shard.ico\r\nVersion=3\r\n");
  server.SetFile("srv/shard.ico", std::string("\0\0\1\0", 4));
  TestPatcher t(Config({{"Version", "3"}}));
  const ui::TPicture before = t.Window().Banner.Picture();
  t.Window().Run();
  EXPECT_EQ(t.Cfg().ReadString("Banner"), "shard.ico");
  EXPECT_EQ(ReadFile(t.ProgramDir() + "shard.ico"), std::string("\0\0\1\0", 4));
  EXPECT_EQ(t.Window().Banner.Picture().Rgb, before.Rgb);
  const std::vector<std::string> memo = t.MemoLines();
  EXPECT_EQ(CountLines(memo, "Pictures of the kind .ico cannot be shown: " + t.ProgramDir() + "shard.ico"), 1u);
  EXPECT_EQ(memo.back(), "Lokale Version ist aktuell");

  // The next start loads the stored name: the default picture shows, with the same line.
  TestPatcher next(ReadFile(t.ProgramDir() + "config.xml"), [&](const std::string& program) {
    WriteFile(program + "shard.ico", std::string("\0\0\1\0", 4));
  });
  EXPECT_EQ(next.Window().Banner.Picture().Rgb, before.Rgb);
  EXPECT_EQ(next.MemoLines(), std::vector<std::string>{"Pictures of the kind .ico cannot be shown: " +
                                                       next.ProgramDir() + "shard.ico"});
  EXPECT_EQ(next.Window().Version.Caption(), "Patcherversion: 39");
}

// A name with bytes that a URL path cannot hold is asked for percent-encoded and saved
// under the name as it arrived.
TEST_F(RunFrame, BannerNameIsEncodedInTheRequestOnly) {
  const std::string name = "my banner #1 \xE4.bmp";
  server.SetFile("srv/version.kel", "[KEL]\r\nBanner=" + name + "\r\n");
  server.SetFile("srv/my%20banner%20%231%20%E4.bmp", TinyBmp());
  TestPatcher t(Config());
  t.Window().Run();
  EXPECT_EQ(server.RequestsFor("srv/my%20banner%20%231%20%E4.bmp").size(), 1u);
  EXPECT_EQ(ReadFile(t.ProgramDir() + Cp1252ToUtf8(name)), TinyBmp()) << "the Windows-1252 name as UTF-8";
  EXPECT_EQ(t.Cfg().ReadString("Banner"), name);
  EXPECT_EQ(t.Window().Banner.Picture().Width, 1);
}

TEST_F(RunFrame, BannerMissingOnTheServerEndsTheRun) {
  server.SetFile("srv/version.kel", "[KEL]\r\nBanner=gone.bmp\r\n");
  TestPatcher t(Config());
  t.Window().Run();
  // The new name is in the config although its file never arrived, so storing the name does not
  // depend on the transfer.
  EXPECT_EQ(t.Cfg().ReadString("Banner"), "gone.bmp");
  EXPECT_NE(t.MemoLines().back().find("404"), std::string::npos);
}

// The count is server version minus local version, here 10 - 12 = -2. Being non-zero it takes the
// patching path: log.txt is removed, the two ini files are fetched, and the version name is
// rewritten while the version number stays 12.
TEST_F(RunFrame, NegativeCountSetsUpAPatchingRunThatInstallsNothing) {
  server.SetFile("srv/version.kel", "[KEL]\r\nVersion=10\r\nVersionname=Ten\r\nPatchMessages=1\r\nHashes=1\r\n");
  server.SetFile("srv/messages.ini", "[Patch]\r\n");
  server.SetFile("srv/hashes.ini", "[Patch]\r\n");
  TestPatcher t(Config({{"Version", "12"}, {"ShowNotAlways", "1"}}));
  WriteFile(t.ProgramDir() + "log.txt", "old\r\n");
  t.Window().Run();
  std::vector<std::string> lines = t.MemoLines();
  // Eight lines come before the count: search, update result, empty, connection, check, local
  // version, server version, empty. The count is therefore at index 8.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[8], "-2 neue Patches");
  EXPECT_FALSE(Exists(t.ProgramDir() + "log.txt"));
  EXPECT_EQ(server.RequestsFor("srv/messages.ini").size(), 1u);
  EXPECT_EQ(server.RequestsFor("srv/hashes.ini").size(), 1u);
  EXPECT_FALSE(Exists(t.ProgramDir() + "patches/messages.ini"));
  EXPECT_EQ(t.Cfg().ReadString("Versionname"), "Ten");
  EXPECT_EQ(t.Cfg().ReadString("Version"), "12");
}

TEST_F(RunFrame, ShowNotAlwaysKeepsTheWindowHiddenAndTheServerCanSetIt) {
  server.SetFile("srv/version.kel", "[KEL]\r\nShowPatcherOnlyForPatches=1\r\n");
  TestPatcher t(Config({{"ShowNotAlways", "1"}}));
  bool shown = false;
  t.Ui().OnProcessMessages = [&](int) { shown = shown || t.Window().Visible(); };
  t.Window().Run();
  EXPECT_FALSE(shown);
  EXPECT_EQ(t.Cfg().ReadString("ShowNotAlways"), "1");

  // The first run started with the value 1 already, so it cannot show who set it. This one starts
  // with 0, and only the server's key can turn it into 1.
  TestPatcher second(Config({{"ShowNotAlways", "0"}}));
  second.Window().Run();
  EXPECT_EQ(second.Cfg().ReadString("ShowNotAlways"), "1");
}

TEST_F(RunFrame, StalledVersionFileFailsAfterTheStallTimeOut) {
  HttpReply reply;
  reply.body = "[KEL]\r\nVersion=1\r\n";
  // The server sends 3 bytes and then pauses for 20 seconds, far longer than the 300 ms the client
  // is given below, so the time-out has to come first.
  reply.stall_after = 3;
  reply.stall_ms = 20000;
  server.SetReply("srv/version.kel", reply);
  TestPatcher t(Config());
  t.Window().HTTP.StallTimeoutMs = 300;
  t.Window().Run();
  EXPECT_NE(t.MemoLines().back().find("stalled"), std::string::npos) << t.MemoLines().back();
}

TEST_F(RunFrame, CancelDuringAStallCutsTheTransferAtOnce) {
  HttpReply reply;
  reply.body = std::string(5000, 'x');
  reply.stall_after = 2000;
  reply.stall_ms = 20000;
  server.SetReply("srv/version.kel", reply);
  TestPatcher t(Config());
  // Counts message processing during the stall. Cancel is pressed at the fifth pass, when the
  // transfer is waiting, and only once because the count is compared with ==.
  int processed_in_stall = 0;
  t.Ui().OnProcessMessages = [&](int) {
    // 2000 received bytes are 1 kb after integer division, so the caption starts with "1/". rfind
    // with position 0 is a prefix test.
    if (t.Window().Menge.Caption().rfind("1/", 0) == 0 && ++processed_in_stall == 5) t.Window().btnCancel.Click();
  };
  t.Window().Run();
  EXPECT_TRUE(t.Window().FCancelled);
  EXPECT_TRUE(ui::Application().Terminated());
  // The part received is used as the version file; nothing to patch, the run ends normally.
  EXPECT_EQ(t.MemoLines().back(), "Lokale Version ist aktuell");
}

// The transfer events, fed directly.
TEST(TransferEvents, ProgressFiguresOfAResumedAndAPlainDownload) {
  TestPatcher t;
  TPatcher& w = t.Window();
  w.FProgName = "Shard";
  // ContentLength covers only the part still to come. With the offset below the whole file is 1000
  // + 1000 = 2000 kb, yet the size line names just the 1000 kb to be loaded.
  w.HTTP.Response.ContentLength = 1000 * 1024;
  w.FResumeOffset = 1000 * 1024;
  w.HTTPWorkBegin(TWorkMode::Read, 0);
  EXPECT_EQ(t.MemoLines().back(), "Lade 1000 kb.");
  // 64 kb on top of the 1000 already present give 1064 of 2000, which is 53.2 and is cut to 53
  // percent.
  w.HTTPWork(TWorkMode::Read, 64 * 1024);
  EXPECT_EQ(w.Balken.Percent(), 53);
  EXPECT_EQ(w.Caption(), "53% Shard");
  EXPECT_EQ(w.Menge.Caption(), "1064/2000 kb");
  w.HTTPWorkEnd(TWorkMode::Read);
  EXPECT_EQ(w.Balken.Percent(), 0);
  EXPECT_EQ(w.Caption(), "Shard");
  EXPECT_EQ(w.Menge.Caption(), "");

  // Without an offset the received bytes count alone: 1000 of 2000 kb is 50 percent.
  w.FResumeOffset = 0;
  w.HTTP.Response.ContentLength = 2000 * 1024;
  w.HTTPWork(TWorkMode::Read, 1000 * 1024);
  EXPECT_EQ(w.Balken.Percent(), 50);
  EXPECT_EQ(w.Menge.Caption(), "1000/2000 kb");
}

TEST(TransferEvents, SizeLineOnlyAbove1024Bytes) {
  TestPatcher t;
  // The memo is compared by its line count, because at exactly 1024 bytes no line at all may be
  // added.
  size_t before = t.MemoLines().size();
  t.Window().HTTP.Response.ContentLength = 1024;
  t.Window().HTTPWorkBegin(TWorkMode::Read, 0);
  EXPECT_EQ(t.MemoLines().size(), before);
  // 1025 / 1024 is cut to 1.
  t.Window().HTTP.Response.ContentLength = 1025;
  t.Window().HTTPWorkBegin(TWorkMode::Read, 0);
  EXPECT_EQ(t.MemoLines().back(), "Lade 1 kb.");
}

TEST(TransferEvents, SpeedIsSampledOncePerSecond) {
  TestPatcher t;
  uint32_t now = 5000;
  // Replaces the clock with a variable, so the elapsed times are exact and the test does not wait.
  SetTickHookForTests([&] { return now; });
  TPatcher& w = t.Window();
  w.HTTP.Response.ContentLength = 1 << 20;
  w.HTTPWorkBegin(TWorkMode::Read, 0);
  w.HTTPWork(TWorkMode::Read, 1000);
  EXPECT_EQ(w.Geschw.Caption(), "");
  now += 999;
  // 999 ms are one short of a second, so the caption stays empty and this call must not become the
  // new base of the measurement.
  w.HTTPWork(TWorkMode::Read, 2000);
  EXPECT_EQ(w.Geschw.Caption(), "");
  now += 1001;  // 2000 ms after the first sample
  // 262144 bytes in 2000 ms are 131.07 bytes per millisecond, shown as 131. The kb here is 1000
  // bytes; with 1024 it would be 128.
  w.HTTPWork(TWorkMode::Read, 1000 + 262144);
  EXPECT_EQ(w.Geschw.Caption(), "131 kb/s");
  // The hook refers to a local variable, so it has to be removed before the test returns.
  SetTickHookForTests(nullptr);
}

TEST(TransferEvents, NegativeOrZeroTotalLeavesTheBar) {
  TestPatcher t;
  TPatcher& w = t.Window();
  w.FProgName = "P";
  w.HTTP.Response.ContentLength = 100;
  w.HTTPWork(TWorkMode::Read, 40);
  EXPECT_EQ(w.Balken.Percent(), 40);
  w.HTTP.Response.ContentLength = -1;  // no length, no resume: a negative total
  w.HTTPWork(TWorkMode::Read, 2048);
  // A percentage of a negative total makes no sense, so bar and caption keep their last value. The
  // amount is still updated: 2048 bytes are 2 kb, and -1 / 1024 is cut to 0.
  EXPECT_EQ(w.Balken.Percent(), 40);
  EXPECT_EQ(w.Caption(), "40% P");
  EXPECT_EQ(w.Menge.Caption(), "2/0 kb");
  // The offset 1 plus the length -1 gives 0, which must not be used as a divisor.
  w.FResumeOffset = 1;  // a total of exactly 0
  w.HTTPWork(TWorkMode::Read, 5);
  EXPECT_EQ(w.Balken.Percent(), 40);
}

TEST(TransferEvents, UpdateServerTransfersNeverTouchTheCaption) {
  TestPatcher t;
  TPatcher& w = t.Window();
  w.SetCaption("Shard");
  w.HTTP_KEL.Response.ContentLength = 200;
  // If the offset were counted, the bar would show 5100 of 5200, or 98 percent, instead of 50.
  w.FResumeOffset = 5000;  // not used for the update server
  w.HTTP_KELWork(TWorkMode::Read, 100);
  EXPECT_EQ(w.Balken.Percent(), 50);
  EXPECT_EQ(w.Caption(), "Shard");
  w.HTTP_KELWorkEnd(TWorkMode::Read);
  EXPECT_EQ(w.Caption(), "Shard");
  EXPECT_EQ(w.Balken.Percent(), 0);
}

TEST(TransferEvents, CancelSetsTheFlagAndPostsAQuitRequest) {
  TestPatcher t;
  t.Window().btnCancel.Click();
  EXPECT_TRUE(t.Window().FCancelled);
  // A click only posts the request. The application counts as terminated after the next message
  // processing, not before.
  EXPECT_TRUE(ui::Application().QuitPosted());
  ui::Application().ProcessMessages();
  EXPECT_TRUE(ui::Application().Terminated());
}

}  // namespace
}  // namespace kel::test
