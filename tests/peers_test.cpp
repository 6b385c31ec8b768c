// Whole patch runs against the web servers that shard operators really run, started by the
// test on 127.0.0.1: nginx serving a patch server's folder (news, banner, messages, hashes,
// popup, plain downloads, resumed downloads answered with 206 and 416), and PHP's built-in
// server running our patcher.php (login, session cookie, verified downloads).
#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <filesystem>

#include "platform/exception.h"
#include "platform/http.h"
#include "run/dialogs.h"
#include "run/utilities.h"
#include "support/patch_run.h"
#include "support/peers.h"

namespace kel::test {
namespace {

// The memo line that each refused login adds; the PHP tests count it to tell how often the server
// said no.
const std::string kRefused = "Falscher Login oder Falsches Passwort";
// Byte D6 is a capital O umlaut in Windows-1252. The literal is split after it because a hex
// escape takes every hex digit that follows, so the two letters f of the word would otherwise
// become part of the number.
const std::string kResuming = "\xD6" "ffne vorhandenen Patch, bitte warten";

// A 2 x 1 picture, 24 bits per pixel.
std::string SmallBmp() {
  // The sizes must agree with the pixel bytes: a row of 2 pixels takes 6 bytes and is padded to 8,
  // and 54 header bytes plus 8 make the file size 62. The banner test reads the width 2 back from
  // the loaded picture.
  return "BM" + Le32(62) + Le32(0) + Le32(54) + Le32(40) + Le32(2) + Le32(1) + Le16(1) + Le16(24) + Le32(0) +
         Le32(8) + Le32(2835) + Le32(2835) + Le32(0) + Le32(0) + std::string("\x10\x20\x30\x40\x50\x60\x00\x00", 8);
}

// Three patches for a game folder with empty "artidx.mul" and "art.mul", and the game
// files that they leave.
struct ThreePatches {
  // Declared first because files and art below are built from it, and members are initialised in
  // the order of declaration.
  std::string big = NoiseBytes(30000, 7);
  // Patch 1 fills art entry 0, patch 2 writes a whole file and entry 1, and patch 3 replaces entry
  // 0. The final bytes therefore come out right only if the patches are installed in this order.
  std::vector<std::string> files = {
      MakePatchFile(ArtRecord(0, 7, big)),
      MakePatchFile(WholeFileRecord("news.txt", "Hello from patch two\r\n") + ArtRecord(1, 0, "second item")),
      MakePatchFile(ArtRecord(0, 9, "replaced zero")),
  };
  // Each entry holds offset, length and the extra value. New data is appended: "second item" (11
  // bytes) lands at 30000 behind big, and "replaced zero" (13 bytes) at 30000 + 11 = 30011. Entry
  // 0 then points there with the extra value 9 instead of 7.
  std::string artidx = IndexEntryBytes(30011, 13, 9) + IndexEntryBytes(30000, 11, 0);
  // The first picture stays in the file after entry 0 was replaced; only the index stops pointing
  // at it.
  std::string art = big + "second item" + "replaced zero";
  std::string news = "Hello from patch two\r\n";
};

// The lines of one installed patch after "Patch geladen".
std::vector<std::string> Installed() { return {"Entpacke Patch", "Installiere Patch", "Patch installiert"}; }

// true when every line of expected occurs in lines, in this order (others may lie between).
::testing::AssertionResult ContainsInOrder(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected) {
  // The position is kept from one expected line to the next, so the search moves forward only and
  // a line that stands too early does not count.
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < lines.size() && lines[at] != want) ++at;
    if (at == lines.size()) {
      std::string all;
      for (const std::string& l : lines) all += "\n  " + l;
      return ::testing::AssertionFailure() << "missing (in order) \"" << want << "\" in:" << all;
    }
    // Steps past the match, so a line expected twice, such as "Patch geladen", has to occur twice.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Byte-for-byte equality that reports sizes and the first difference, not the bytes.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // When one string is the beginning of the other, this stops at the length of the shorter one,
  // which is then reported as the place of the difference.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                       << ", the first difference at byte " << at;
}

std::string UpperCase(std::string text) {
  // The cast to unsigned char matters: std::toupper has undefined behaviour for negative values
  // other than EOF, which a plain char above 7F can give.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Integer division drops the remainder, so 5000 bytes read "Lade 4 kb.".
std::string LoadingKb(size_t bytes) { return "Lade " + std::to_string(bytes / 1024) + " kb."; }

// A run's game folder, the run's waits recorded instead of waited, and the answers to the
// prompts and the popup.
class PeersRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook captures this fixture, so TearDown has to take it out before the object dies. Waits
    // are only noted, which lets a test check a wait of 5000 ms without spending the time.
    SetSleepHookForTests([this](uint32_t ms) { waits.push_back(ms); });
    // Both game files start out empty, so the first patch writes at offset 0 and
    // ExpectGameUntouched can simply compare with an empty string.
    WriteFile(game.Path() + "artidx.mul", "");
    WriteFile(game.Path() + "art.mul", "");
  }
  // googletest calls this even when SetUp skipped or failed, so it relies on nothing that SetUp
  // created. Hook and environment variable belong to the whole process and would otherwise reach
  // the next test.
  void TearDown() override {
    SetSleepHookForTests(nullptr);
    unsetenv("KELPATCHER_UPDATE_URL");
  }

  // Serves "upd/patcherversion.kel" (up to date) below root and points the run at it.
  void ServeUpdate(const std::string& root, const std::string& base_url) {
    // Both root and base_url must end with a slash, since the folder name is appended directly.
    std::filesystem::create_directories(root + "upd");
    // With this version the run reports "Patcherversion ist aktuell" and goes on to the patches.
    WriteFile(root + "upd/patcherversion.kel", "[KEL]\r\nPatcherVersion=39\r\n");
    setenv("KELPATCHER_UPDATE_URL", (base_url + "upd/").c_str(), 1);
  }

  std::string RunConfig(const std::string& servername, const KeyValues& first = {}) {
    // The pairs of the caller, such as user name and password digest, come first and the ones
    // common to all runs follow.
    KeyValues pairs = first;
    pairs.insert(pairs.end(),
                 {{"UOPath", game.Path()}, {"Servername", servername}, {"DoNotStartClientAfterPatching", "1"}});
    return ConfigXml(pairs);
  }

  // Prompts get the answers in order (none left: Cancel); the popup is closed.
  void AnswerWindows(TestPatcher& t) {
    // The handler keeps a pointer to the fixture and uses up its answers as the run goes on, so a
    // test fills answers before it calls Run.
    t.Ui().OnModal = [this](ui::TForm& form) {
      if (auto* popup = dynamic_cast<TMessageForm*>(&form)) {
        popup_lines.push_back(popup->mText.Lines());
        // The popup closes itself here and mrNone is returned, whereas a prompt is ended by the
        // result mrOk or mrCancel.
        form.Close();
        return ui::mrNone;
      }
      auto* input = dynamic_cast<TInputForm*>(&form);
      if (!input) return ui::mrNone;
      // Noted before the look at answers, so a prompt that ends up cancelled is in the list too
      // and an unexpected one shows in the test.
      prompts.push_back(input->lPrompt.Caption());
      if (answers.empty()) return ui::mrCancel;
      input->ePass.SetText(answers.front());
      answers.pop_front();
      return ui::mrOk;
    };
  }

  void ExpectGameUntouched() const {
    EXPECT_EQ(ReadFile(game.Path() + "artidx.mul"), "");
    EXPECT_EQ(ReadFile(game.Path() + "art.mul"), "");
  }

  void ExpectFirstPatchInstalled() const {
    // The index must be exactly one entry long: offset 0, length 30000, extra value 7. An
    // additional entry would make the files differ.
    EXPECT_TRUE(SameBytes(ReadFile(game.Path() + "artidx.mul"), IndexEntryBytes(0, 30000, 7)));
    EXPECT_TRUE(SameBytes(ReadFile(game.Path() + "art.mul"), patches.big));
  }

  void ExpectAllPatchesInstalled() const {
    // Whole files are compared, so leftover bytes, a wrong offset or a patch installed twice all
    // show up here.
    EXPECT_TRUE(SameBytes(ReadFile(game.Path() + "artidx.mul"), patches.artidx));
    EXPECT_TRUE(SameBytes(ReadFile(game.Path() + "art.mul"), patches.art));
    EXPECT_EQ(ReadFile(game.Path() + "news.txt"), patches.news);
  }

  TempDir game;
  ThreePatches patches;
  std::vector<uint32_t> waits;
  // Taken from the front, one for each prompt: name and password alternate.
  std::deque<std::string> answers;
  std::vector<std::string> prompts;
  // One element for each popup shown, holding its lines, so an expected list with one element also
  // proves that the popup came once.
  std::vector<std::vector<std::string>> popup_lines;
};

// ---- nginx: a patch server of static files ----

class NginxRun : public PeersRun {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function before the base SetUp, and the test body does not run.
    // A machine without nginx thus reports a skipped test, not a failed one.
    if (FindNginx().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs the package nginx)";
    PeersRun::SetUp();
    std::filesystem::create_directories(www.Path() + "srv");
    nginx = std::make_unique<NginxServer>(www.Path());
    // On an exception this ends SetUp with a fatal failure, so neither the lines below nor the
    // test body run with a server that did not start.
    ASSERT_NO_THROW(nginx->Start());
    ServeUpdate(www.Path(), nginx->BaseUrl());
    // Patch numbers start at 1 while the vector starts at 0: files[0] becomes patch_1.kel.
    for (size_t i = 0; i < patches.files.size(); ++i) Serve("patch_" + std::to_string(i + 1) + ".kel", patches.files[i]);
  }

  void Serve(const std::string& name, const std::string& bytes) { WriteFile(www.Path() + "srv/" + name, bytes); }
  void ServeVersion(const KeyValues& keys) { Serve("version.kel", VersionKel(keys)); }
  std::string Srv() const { return nginx->BaseUrl() + "srv/"; }

  // "STATUS PATH [RANGE]" of each request that the run made to the patch server.
  std::vector<std::string> SrvRequests(size_t at_least) const {
    // The value at_least counts all requests to nginx, but the result leaves out those outside
    // /srv/. Callers therefore pass one more than they expect to get back, for the request below
    // /upd/ that looks for a newer patcher.
    std::vector<std::string> seen;
    for (const PeerRequest& r : nginx->Requests(at_least)) {
      if (r.Path().rfind("/srv/", 0) != 0) continue;
      seen.push_back(std::to_string(r.status) + " " + r.Path() + (r.range.empty() ? "" : " " + r.range));
    }
    return seen;
  }

  // Declared before the server so that it is destroyed after it: members die in reverse order, and
  // nginx still serves from this folder.
  TempDir www;
  std::unique_ptr<NginxServer> nginx;
};

TEST_F(NginxRun, ThreePatchesWithNewsBannerMessagesHashesAndPopup) {
  // Shardinfo holds a backslash and the letter n, not a line break. The patcher turns the pair
  // into a new line, which the test sees as the two lines "Welcome" and "to the shard".
  ServeVersion({{"Version", "3"}, {"Versionname", "Three"}, {"Shardinfo", "Welcome\\nto the shard"},
                {"Banner", "shard.bmp"}, {"PatchMessages", "1"}, {"Hashes", "1"}, {"Popup", "1"}, {"Auth", "0"}});
  Serve("shard.bmp", SmallBmp());
  Serve("messages.ini", "[Patch]\r\n1=First patch\r\n2=Second\\npatch\r\n3=Third patch\r\n");
  // The second digest is in upper case on purpose: patch 2 must still be accepted, so the
  // comparison may not depend on the case of the hex digits.
  Serve("hashes.ini", "[Patch]\r\n1=" + Md5Hex(patches.files[0]) + "\r\n2=" + UpperCase(Md5Hex(patches.files[1])) +
                          "\r\n3=" + Md5Hex(patches.files[2]) + "\r\n");
  Serve("popup.txt", "Have fun\r\nsee you\r\n");
  TestPatcher t(RunConfig(Srv()));
  AnswerWindows(t);
  // The news stand in the window until the first patch's message replaces them.
  std::vector<std::string> news;
  // Looks at the memo each time the run processes messages and keeps the first text that is not
  // empty. After the run it would be too late, because the memo then shows the message of the last
  // patch.
  t.Ui().OnProcessMessages = [&](int) {
    if (news.empty()) news = t.Window().MemoShardinfo.Lines();
  };
  // A cached copy of patch 2 that disagrees with the server's digest list: fetched anew.
  WriteFile(t.ProgramDir() + "patches/patch_2.kel", MakePatchFile(ArtRecord(1, 0, "stale")));
  t.Window().Run();

  ExpectAllPatchesInstalled();
  // Patch 2 matters most here: the stale copy must have been replaced by the bytes of the server.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(SameBytes(ReadFile(t.ProgramDir() + "patches/patch_" + std::to_string(i + 1) + ".kel"), patches.files[i]))
        << i;
  EXPECT_EQ(StoredValue(t, "Version"), "3");
  EXPECT_EQ(StoredValue(t, "Versionname"), "Three");
  EXPECT_TRUE(prompts.empty());

  std::vector<std::string> expected = {"Suche nach Patcherupdates von " + nginx->BaseUrl() + "upd/",
                                       "Patcherversion ist aktuell",
                                       "Verbindung zum Server wird aufgebaut",
                                       "Lokale Version:",
                                       "Server Version:Three",
                                       "3 neue Patches",
                                       "Lade Patch: 1",
                                       LoadingKb(patches.files[0].size()),
                                       "Patch geladen"};
  for (const auto& l : Installed()) expected.push_back(l);
  // The size line is asked for only with patch 1; for these two the list goes from the start of
  // the download straight to its end.
  for (const char* n : {"2", "3"}) {
    expected.insert(expected.end(), {std::string("Lade Patch: ") + n, "Patch geladen"});
    for (const auto& l : Installed()) expected.push_back(l);
  }
  EXPECT_TRUE(ContainsInOrder(t.MemoLines(), expected));
  // The log file must tell the same story as the window.
  EXPECT_TRUE(ContainsInOrder(ReadLines(t.ProgramDir() + "patcher.log"), expected));
  EXPECT_EQ(news, (std::vector<std::string>{"Welcome", "to the shard"}));
  // Each message replaces the one before, so only that of patch 3 is left.
  EXPECT_EQ(t.Window().MemoShardinfo.Lines(), std::vector<std::string>{"Third patch"});

  EXPECT_TRUE(SameBytes(ReadFile(t.ProgramDir() + "shard.bmp"), SmallBmp()));
  EXPECT_EQ(t.Window().Banner.Picture().Width, 2);
  EXPECT_EQ(StoredValue(t, "Banner"), "shard.bmp");
  EXPECT_EQ(popup_lines, (std::vector<std::vector<std::string>>{{"Have fun", "see you"}}));

  // The whole list is compared, so order and number count: digests come before the first patch,
  // the popup after the last, and no file is fetched twice. Patch 2 is requested although a cached
  // copy was there.
  std::vector<std::string> requests = {"200 /srv/version.kel",  "200 /srv/shard.bmp",   "200 /srv/messages.ini",
                                       "200 /srv/hashes.ini",   "200 /srv/patch_1.kel", "200 /srv/patch_2.kel",
                                       "200 /srv/patch_3.kel",  "200 /srv/popup.txt"};
  EXPECT_EQ(SrvRequests(requests.size() + 1), requests);
}

// A download file in the "patches" folder with resuming enabled, and what nginx answers to
// the range that continues it.
struct ResumeCase {
  std::string name;
  int64_t kept;        // bytes of the patch in the download file; -1: the whole patch
  std::string junk;    // bytes after them (a download file longer than the patch)
  bool satisfiable;    // nginx answers 206; otherwise 416 and the patcher starts anew
};
// googletest uses this to show the parameter by its name; without it, it would print the raw bytes
// of the struct.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class NginxResume : public NginxRun, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(NginxResume, FinishedPatchEqualsTheServersFile) {
  ServeVersion({{"Version", "1"}, {"EnableDownloadResume", "1"}});
  const std::string& patch = patches.files[0];
  // A negative count stands for the whole patch, since its size is not known where the cases are
  // listed.
  const size_t kept = GetParam().kept < 0 ? patch.size() : static_cast<size_t>(GetParam().kept);
  TestPatcher t(RunConfig(Srv()));
  const std::string patches_dir = t.ProgramDir() + "patches/";
  WriteFile(patches_dir + "download_1.kel", patch.substr(0, kept) + GetParam().junk);
  // The size of the file on disk, junk included, because the patcher asks for the range from
  // there. For "cut" that is 5000, for "complete" the patch size, and for "longer" the patch size
  // plus 13.
  const size_t partial = kept + GetParam().junk.size();
  t.Window().Run();

  EXPECT_TRUE(SameBytes(ReadFile(patches_dir + "patch_1.kel"), patch));
  // The download file must be gone in each case, and the finished patch stands under its final
  // name.
  EXPECT_FALSE(Exists(patches_dir + "download_1.kel"));
  ExpectFirstPatchInstalled();
  EXPECT_EQ(StoredValue(t, "Version"), "1");

  const std::string range = "bytes=" + std::to_string(partial) + "-";
  std::vector<std::string> requests = {"200 /srv/version.kel"};
  // A range that starts at or behind the end of the file cannot be satisfied. The patcher then
  // asks a second time without a range and gets the whole file.
  if (GetParam().satisfiable) {
    requests.push_back("206 /srv/patch_1.kel " + range);
  } else {
    requests.insert(requests.end(), {"416 /srv/patch_1.kel " + range, "200 /srv/patch_1.kel"});
  }
  EXPECT_EQ(SrvRequests(requests.size() + 1), requests);
  // Only the missing part travels when the range is answered.
  std::vector<std::string> loading = {kResuming,
                                      LoadingKb(GetParam().satisfiable ? patch.size() - kept : patch.size()),
                                      "Patch geladen", "Patch installiert"};
  EXPECT_TRUE(ContainsInOrder(t.MemoLines(), loading));
}

// The text from the last argument becomes part of the test name, where googletest allows only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Partials, NginxResume,
                         ::testing::Values(ResumeCase{"cut", 5000, "", true}, ResumeCase{"complete", -1, "", false},
                                           ResumeCase{"longer", -1, "trailing junk", false}),
                         [](const auto& info) { return info.param.name; });

// ---- PHP: logins and verified downloads through patcher.php ----

const std::string kAlicePassword = "wonder land";

class PhpRun : public PeersRun {
 protected:
  void SetUp() override {
    if (FindPhp().empty()) GTEST_SKIP() << "php is not installed (scripts/setup installs the package php-cli)";
    PeersRun::SetUp();
    std::filesystem::create_directories(data.Path() + "patches");
    Users({{"alice", kAlicePassword}});
    for (size_t i = 0; i < patches.files.size(); ++i)
      WriteFile(data.Path() + "patches/patch_" + std::to_string(i + 1) + ".kel", patches.files[i]);
    // The router script gets the data folder through the environment. That folder is not below the
    // web root, so patches and the user list have no direct URL.
    php = std::make_unique<PhpServer>(www.Path(), std::string(KEL_SOURCE_DIR) + "/tests/peers/router.php",
                                      std::vector<std::string>{"PATCHER_DATA=" + data.Path()});
    ASSERT_NO_THROW(php->Start());
    ServeUpdate(www.Path(), php->BaseUrl());
  }

  // A line is the MD5 digest of the password, a blank and then the name, which may itself contain
  // blanks, as "a&b c" does. A call writes the whole list, so a test that adds a user names alice
  // again.
  void Users(const KeyValues& users) {
    std::string text;
    for (const auto& [name, password] : users) text += Md5Hex(password) + " " + name + "\n";
    WriteFile(data.Path() + "users.txt", text);
  }
  void ServeVersion(int version) {
    WriteFile(www.Path() + "version.kel", VersionKel({{"Version", std::to_string(version)}, {"Auth", "1"}}));
  }
  // The configuration holds the digest and not the password; the same digest later appears in the
  // login request.
  KeyValues Alice() const { return {{"Username", "alice"}, {"Password", Md5Hex(kAlicePassword)}}; }

  std::vector<PeerRequest> ScriptRequests() const {
    std::vector<PeerRequest> found;
    for (const PeerRequest& r : php->Requests())
      if (r.Path() == "/patcher.php") found.push_back(r);
    return found;
  }
  static std::string Param(const PeerRequest& r, const std::string& name) {
    // The added "&" lets the first parameter be found like the others and makes the name match as
    // a whole. In "&action=authenticate&user=alice&password=..." the search for "user" hits
    // position 20, so the value starts at 20 + 4 + 2 = 26 and ends before the next "&". Without a
    // "?" the whole target is searched.
    std::string query = "&" + r.target.substr(r.target.find('?') + 1);
    size_t at = query.find("&" + name + "=");
    if (at == std::string::npos) return "";
    size_t start = at + name.size() + 2;
    // For the last parameter find gives npos; the count is then still far beyond the end and
    // substr takes the rest. The value stays percent-encoded.
    return query.substr(start, query.find('&', start) - start);
  }

  TempDir www;   // the web root
  TempDir data;  // users.txt, patches/, tampered.txt: outside the web root
  // Declared last and so destroyed first, while both folders still exist.
  std::unique_ptr<PhpServer> php;
};

TEST_F(PhpRun, StoredCredentialsLogInAndEveryPatchComesVerified) {
  ServeVersion(3);
  TestPatcher t(RunConfig(php->BaseUrl(), Alice()));
  AnswerWindows(t);
  t.Window().Run();

  EXPECT_TRUE(prompts.empty());
  ExpectAllPatchesInstalled();
  EXPECT_EQ(StoredValue(t, "Version"), "3");
  EXPECT_EQ(CountLines(t.MemoLines(), kRefused), 0u);

  // Per patch: one login, then the patch through the script with the session of that login.
  std::vector<PeerRequest> calls = ScriptRequests();
  ASSERT_EQ(calls.size(), 6u);
  std::vector<std::string> sessions;
  for (size_t i = 0; i < 3; ++i) {
    // Calls come in pairs: for patch i, call 2 * i is the login and call 2 * i + 1 the download.
    EXPECT_EQ(calls[2 * i].target, "/patcher.php?action=authenticate&user=alice&password=" + Md5Hex(kAlicePassword));
    const PeerRequest& download = calls[2 * i + 1];
    EXPECT_EQ(Param(download, "request"), "patch_" + std::to_string(i + 1) + ".kel");
    sessions.push_back(Param(download, "sessionId"));
    EXPECT_GE(sessions.back().size(), 20u) << download.target;
  }
  // Every login starts a new session and ends the one before; the last one is on the server.
  EXPECT_NE(sessions[0], sessions[1]);
  EXPECT_NE(sessions[1], sessions[2]);
  // PHP keeps each session in a file named "sess_" plus the id, so the files show which sessions
  // are still alive.
  EXPECT_FALSE(Exists(php->SessionFolder() + "sess_" + sessions[0]));
  EXPECT_FALSE(Exists(php->SessionFolder() + "sess_" + sessions[1]));
  EXPECT_TRUE(Exists(php->SessionFolder() + "sess_" + sessions[2]));
  // No patch may be fetched by its plain path, as that would go round the login and the digest.
  for (const PeerRequest& r : php->Requests()) EXPECT_NE(r.Path().rfind("/patch_", 0), 0u) << r.target;
}

TEST_F(PhpRun, WrongPasswordIsRefusedThreeTimesAndTheRunEnds) {
  ServeVersion(1);
  // Two pairs only, for three logins: the first attempt uses the stored credentials and shows no
  // prompt.
  answers = {"alice", "still wrong", "alice", "wrong again"};
  TestPatcher t(RunConfig(php->BaseUrl(), {{"Username", "alice"}, {"Password", Md5Hex("wrong")}}));
  AnswerWindows(t);
  t.Window().Run();

  EXPECT_EQ(prompts, (std::vector<std::string>{"Username:", "Passwort:", "Username:", "Passwort:"}));
  std::vector<PeerRequest> calls = ScriptRequests();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Param(calls[0], "password"), Md5Hex("wrong"));
  EXPECT_EQ(Param(calls[1], "password"), Md5Hex("still wrong"));
  EXPECT_EQ(Param(calls[2], "password"), Md5Hex("wrong again"));
  std::vector<std::string> lines = t.MemoLines();
  ASSERT_GE(lines.size(), 3u);
  // The end of the memo and the total count together prove that the three refusals follow each
  // other with nothing between or after them.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), std::vector<std::string>(3, kRefused));
  EXPECT_EQ(CountLines(lines, kRefused), 3u);
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), lines);
  EXPECT_EQ(StoredValue(t, "Version"), "");
  EXPECT_FALSE(t.Window().Visible());
  // One wait for the whole run, not one after each refusal.
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
  ExpectGameUntouched();
}

// User names that are no plain words: the patcher percent-encodes them, PHP decodes the
// query, and the script compares the bytes with its user list.
struct UserName {
  std::string name;
  std::string typed;
};
void PrintTo(const UserName& c, std::ostream* os) { *os << c.name; }

class PhpUserName : public PhpRun, public ::testing::WithParamInterface<UserName> {};

TEST_P(PhpUserName, LogsInAsTyped) {
  const std::string& typed = GetParam().typed;
  // The password contains the odd characters as well, but travels as a hex digest, so only the
  // name puts the encoding to the test.
  Users({{"alice", kAlicePassword}, {typed, "pw of " + typed}});
  ServeVersion(1);
  answers = {typed, "pw of " + typed};
  TestPatcher t(RunConfig(php->BaseUrl()));
  AnswerWindows(t);
  t.Window().Run();

  EXPECT_EQ(prompts, (std::vector<std::string>{"Username:", "Passwort:"}));
  std::vector<PeerRequest> calls = ScriptRequests();
  ASSERT_EQ(calls.size(), 2u);
  // Param does not decode, so the value is compared with the encoded name. This also shows that an
  // "&" in the name did not end the parameter early.
  EXPECT_EQ(Param(calls[0], "user"), PercentEncode(typed));
  EXPECT_EQ(CountLines(t.MemoLines(), kRefused), 0u);
  EXPECT_EQ(StoredValue(t, "Version"), "1");
  ExpectFirstPatchInstalled();
}

// Each name breaks if sent raw: "&" would start a new parameter and "x=y&password=0" even add a
// second password, "+" would decode to a blank and "%41" to "A". The last name has single bytes
// above 7F, which must arrive unchanged.
INSTANTIATE_TEST_SUITE_P(Names, PhpUserName,
                         ::testing::Values(UserName{"ampersand_blank", "a&b c"},
                                           UserName{"equals_and_a_query", "x=y&password=0"},
                                           UserName{"plus_and_percent", "plus+sign %41"},
                                           UserName{"windows_1252", "J\xF6rg Gro\xDF"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PhpRun, WrongDigestGetsThreeAttemptsAndEndsTheRun) {
  WriteFile(data.Path() + "tampered.txt", "patch_1.kel\n");
  ServeVersion(2);
  TestPatcher t(RunConfig(php->BaseUrl(), Alice()));
  t.Window().Run();

  std::vector<PeerRequest> calls = ScriptRequests();
  // The three attempts share one login: repeating a download does not start a new session.
  ASSERT_EQ(calls.size(), 4u);  // one login, three downloads
  EXPECT_EQ(Param(calls[0], "action"), "authenticate");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(Param(calls[i], "request"), "patch_1.kel") << calls[i].target;
  std::vector<std::string> lines = t.MemoLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Patch patch_1.kel scheint defekt zu sein, patchen abgebrochen.");
  // The message appears once, after the last attempt, and not for each failed download.
  EXPECT_EQ(CountLines(lines, lines.back()), 1u);
  EXPECT_EQ(StoredValue(t, "Version"), "");
  // Neither the finished name nor the download file may remain, or a later run could pick up the
  // rejected bytes.
  EXPECT_FALSE(Exists(t.ProgramDir() + "patches/patch_1.kel"));
  EXPECT_FALSE(Exists(t.ProgramDir() + "patches/download_1.kel"));
  EXPECT_FALSE(t.Window().Visible());
  ExpectGameUntouched();
}

// What patcher.php answers to requests that no patcher of a logged-in player makes.
class PhpScript : public PhpRun {
 protected:
  // The status of a GET (200 or the error status), with the response in http.Response.
  int Status(const std::string& query) {
    try {
      http.Get(php->BaseUrl() + query);
    } catch (const Exception&) {
      // An error status arrives as an exception and is an expected answer here. Without such a
      // status the exception has another cause and is passed on.
      if (http.Response.ResponseCode < 400) throw;
    }
    return http.Response.ResponseCode;
  }
  std::string LogIn() {
    // EXPECT and not ASSERT, because ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(Status("patcher.php?action=authenticate&user=alice&password=" + Md5Hex(kAlicePassword)), 200);
    EXPECT_EQ(http.Response.Header("patcher-auth"), "ok");
    std::string cookie = http.Response.Header("Set-Cookie");
    EXPECT_EQ(cookie.rfind("PHPSESSID=", 0), 0u) << cookie;
    // "PHPSESSID=" is 10 characters long; the id runs from there to the first semicolon, where the
    // cookie attributes begin.
    return cookie.substr(10, cookie.find(';') - 10);
  }

  TIdHTTP http;
};

TEST_F(PhpScript, RefusesWhatIsNoLoggedInPatchRequest) {
  // The client must not send the session cookie back, so that the sessionId in the query alone
  // decides about each request.
  http.AllowCookies = false;
  // A refused login is still status 200; only the patcher-auth header tells the result, and no
  // cookie is set.
  EXPECT_EQ(Status("patcher.php?action=authenticate&user=alice&password=" + Md5Hex("nope")), 200);
  EXPECT_EQ(http.Response.Header("patcher-auth"), "failed");
  EXPECT_EQ(http.Response.Header("Set-Cookie"), "");
  EXPECT_EQ(Status("patcher.php?action=authenticate&user=bob&password=" + Md5Hex(kAlicePassword)), 200);
  EXPECT_EQ(http.Response.Header("patcher-auth"), "failed");

  const std::string session = LogIn();
  struct Case {
    std::string query;
    int status;
  };
  // Sessions that are missing, unknown or altered give 403. With a valid session, names that leave
  // the folder, carry a folder or a line break, or match no patch give 404, even where the file
  // exists, as with users.txt. A call with no parameters gives 400.
  for (const Case& c : std::vector<Case>{
           {"patcher.php?sessionId=" + session + "&request=patch_1.kel", 200},
           {"patcher.php?sessionId=0&request=patch_1.kel", 403},
           {"patcher.php?sessionId=" + session + "x&request=patch_1.kel", 403},
           {"patcher.php?sessionId=..%2F" + session + "&request=patch_1.kel", 403},
           {"patcher.php?request=patch_1.kel", 403},
           {"patcher.php?sessionId=" + session + "&request=..%2Fusers.txt", 404},
           {"patcher.php?sessionId=" + session + "&request=patch_1.kel%0A", 404},
           {"patcher.php?sessionId=" + session + "&request=patches%2Fpatch_1.kel", 404},
           {"patcher.php?sessionId=" + session + "&request=patch_9.kel", 404},
           {"users.txt", 404},
           {"patcher.php", 400},
       }) {
    EXPECT_EQ(Status(c.query), c.status) << c.query;
    EXPECT_EQ(http.Response.Header("Set-Cookie"), "") << c.query;  // a download never changes the session id
    if (c.status == 200) {
      EXPECT_EQ(http.Response.Header("patch_verification"), Md5Hex(patches.files[0]));
    }
  }
}

}  // namespace
}  // namespace kel::test
