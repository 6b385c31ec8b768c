// Logging in before each patch on a server whose version file has "Auth" 1: the stored
// or prompted user name and password digest, the three attempts, the session id taken
// from the login cookie, and what of the typed password leaves the patcher (only its digest).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>

#include "run/dialogs.h"
#include "support/patch_run.h"

namespace kel::test {
namespace {

const std::string kRefused = "Falscher Login oder Falsches Passwort";
// What a cancelled password prompt makes the patcher send and store.
const std::string kEmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

// One prompt as the player saw it.
struct Prompt {
  std::string caption;
  std::string label;
  char password_char;
  std::string shown_text;
  bool operator==(const Prompt& o) const {
    return caption == o.caption && label == o.label && password_char == o.password_char && shown_text == o.shown_text;
  }
};

// The mask character is printed as a number, since '\0' for an unmasked entry would not show in a
// failure message.
std::ostream& operator<<(std::ostream& os, const Prompt& p) {
  return os << "{" << p.caption << ", " << p.label << ", " << static_cast<int>(p.password_char) << ", \""
            << p.shown_text << "\"}";
}

const Prompt kUserPrompt{"Gebt euren Username ein", "Username:", '\0', ""};
const Prompt kPasswordPrompt{"Gebt eurer Passwort ein", "Passwort:", '*', ""};

// The patch server's "patcher.php": logins answered from `verdicts` (one per login request
// in order, the last one repeating; "-" sends no header), patches with their digest.
class Login : public PatchRun {
 protected:
  // The art files start empty; each of the two patches puts one record into them, so Version 1
  // needs patch_1.kel and Version 2 both.
  void SetUp() override {
    PatchRun::SetUp();
    WriteFile(game.Path() + "artidx.mul", "");
    WriteFile(game.Path() + "art.mul", "");
    patches["patch_1.kel"] = MakePatchFile(ArtRecord(0, 0, "ONE"));
    patches["patch_2.kel"] = MakePatchFile(ArtRecord(1, 0, "TWO"));
    server.SetHandler("srv/patcher.php", [this](const HttpRequestRecord& r) { return Answer(r); });
  }

  // A request with action=authenticate counts as a login; the others are looked up by name in
  // patches, and an unknown name gives 404. The session id is not checked here, so the tests look
  // at it in PatchRequests().
  HttpReply Answer(const HttpRequestRecord& request) {
    HttpReply reply;
    if (request.Param("action") == "authenticate") {
      size_t n = static_cast<size_t>(logins++);
      // With verdicts {"no", "ok"} request 0 gets "no", request 1 "ok" and later ones "ok" again.
      // The list must not be empty, as size() - 1 would then wrap round.
      const std::string& verdict = verdicts[std::min(n, verdicts.size() - 1)];
      if (verdict != "-") reply.headers.emplace_back("patcher-auth", verdict);
      if (!cookie.empty()) reply.headers.emplace_back("Set-Cookie", cookie);
      reply.body = "welcome";
      return reply;
    }
    auto patch = patches.find(request.Param("request"));
    if (patch == patches.end()) {
      reply.status = 404;
      return reply;
    }
    reply.body = patch->second;
    reply.headers.emplace_back("patch_verification", Md5Hex(patch->second));
    return reply;
  }

  // Answers the prompts in order (nullopt: Cancel; no answer left: Cancel) and records them.
  void AnswerPrompts(TestPatcher& t) {
    // Must be set before Run(), as the handler can only act on forms shown after that. Forms other
    // than TInputForm get mrNone.
    t.Ui().OnModal = [this](ui::TForm& form) {
      auto* input = dynamic_cast<TInputForm*>(&form);
      if (!input) return ui::mrNone;
      // Recorded before the answer goes in, so shown_text is what the entry held when the prompt
      // opened.
      prompts.push_back({form.Caption(), input->lPrompt.Caption(), input->ePass.PasswordChar(), input->ePass.Text()});
      std::optional<std::string> answer;
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
      // A nullopt taken from the queue and an empty queue both end here; the entry keeps its text
      // and the dialog is cancelled.
      if (!answer) return ui::mrCancel;
      input->ePass.SetText(*answer);
      return ui::mrOk;
    };
  }

  std::vector<HttpRequestRecord> LoginRequests() const {
    std::vector<HttpRequestRecord> found;
    for (const auto& r : server.RequestsFor("srv/patcher.php"))
      if (r.Param("action") == "authenticate") found.push_back(r);
    return found;
  }
  // Downloads go to the same address as logins and are told apart by having no action parameter.
  std::vector<HttpRequestRecord> PatchRequests() const {
    std::vector<HttpRequestRecord> found;
    for (const auto& r : server.RequestsFor("srv/patcher.php"))
      if (r.Param("action").empty()) found.push_back(r);
    return found;
  }

  std::map<std::string, std::string> patches;
  std::vector<std::string> verdicts = {"ok"};
  std::string cookie;
  // Atomic so that Answer() may count on a server thread while the test runs on its own.
  std::atomic<int> logins{0};
  std::deque<std::optional<std::string>> answers;
  std::vector<Prompt> prompts;
};

TEST_F(Login, StoredCredentialsLogInWithoutAPrompt) {
  ServeVersion({{"Version", "1"}, {"Auth", "1"}});
  TestPatcher t(RunConfig({{"Username", "alice"}, {"Password", Md5Hex("pw")}}));
  AnswerPrompts(t);
  t.Window().Run();

  EXPECT_TRUE(prompts.empty());
  auto logins = LoginRequests();
  ASSERT_EQ(logins.size(), 1u);
  // The whole query is compared, which fixes the order of the parameters and shows that the stored
  // digest goes out as it is, not hashed a second time.
  EXPECT_EQ(logins[0].query, "action=authenticate&user=alice&password=" + Md5Hex("pw"));
  std::vector<std::string> memo = StartLines("", "");
  memo.push_back("1 neue Patches");
  std::vector<std::string> pass = InstalledLines(1);
  memo.insert(memo.end(), pass.begin(), pass.end());
  EXPECT_EQ(t.MemoLines(), memo);
  EXPECT_EQ(StoredValue(t, "Version"), "1");
}

struct VerdictCase {
  std::string name;
  std::string header;  // "-": none
  bool accepted;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class LoginVerdict : public Login, public ::testing::WithParamInterface<VerdictCase> {};

// An accepted verdict needs one login. The others use up all three attempts, with the prompts in
// between cancelled for lack of answers, and Version stays unset because no patch was installed.
TEST_P(LoginVerdict, OnlyALowerCaseOkLetsThePlayerIn) {
  verdicts = {GetParam().header};
  ServeVersion({{"Version", "1"}, {"Auth", "1"}});
  TestPatcher t(RunConfig({{"Username", "alice"}, {"Password", Md5Hex("pw")}}));
  AnswerPrompts(t);
  t.Window().Run();
  EXPECT_EQ(LoginRequests().size(), GetParam().accepted ? 1u : 3u);
  EXPECT_EQ(CountLines(t.MemoLines(), kRefused), GetParam().accepted ? 0u : 3u);
  EXPECT_EQ(StoredValue(t, "Version"), GetParam().accepted ? "1" : "");
}

INSTANTIATE_TEST_SUITE_P(Headers, LoginVerdict,
                         ::testing::Values(VerdictCase{"ok", "ok", true}, VerdictCase{"upper_case", "OK", false},
                                           VerdictCase{"missing", "-", false}, VerdictCase{"other", "no", false}),
                         [](const auto& info) { return info.param.name; });

// The stored pair is refused first, then u2 with p2, then u3 with p3. Although the server took
// none of them, the last pair is what stays in the configuration.
TEST_F(Login, ThreeRefusalsEndTheRunWithTheLastAnswersStored) {
  verdicts = {"no"};
  answers = {"u2", "p2", "u3", "p3"};
  ServeVersion({{"Version", "1"}, {"Auth", "1"}});
  TestPatcher t(RunConfig({{"Username", "alice"}, {"Password", Md5Hex("pw")}}));
  AnswerPrompts(t);
  t.Window().Run();

  // The prompts come after the first and the second refusal, never with the stored value.
  std::vector<Prompt> expected = {kUserPrompt, kPasswordPrompt, kUserPrompt, kPasswordPrompt};
  EXPECT_EQ(prompts, expected);
  auto logins = LoginRequests();
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0].query, "action=authenticate&user=alice&password=" + Md5Hex("pw"));
  EXPECT_EQ(logins[1].query, "action=authenticate&user=u2&password=" + Md5Hex("p2"));
  EXPECT_EQ(logins[2].query, "action=authenticate&user=u3&password=" + Md5Hex("p3"));
  // Login comes before the download, so a refused player makes no request for a patch.
  EXPECT_TRUE(PatchRequests().empty());

  std::vector<std::string> memo = StartLines("", "");
  memo.insert(memo.end(), {"1 neue Patches", kRefused, kRefused, kRefused});
  EXPECT_EQ(t.MemoLines(), memo);
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), memo);
  EXPECT_FALSE(t.Window().Visible());
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
  EXPECT_EQ(StoredValue(t, "Username"), "u3");
  EXPECT_EQ(StoredValue(t, "Password"), Md5Hex("p3"));
  EXPECT_EQ(StoredValue(t, "Version"), "");
  EXPECT_FALSE(Exists(game.Path() + "login.cfg"));
}

// Two patches are due and the server accepts anything, so the two logins show what a cancelled
// prompt sends and what is asked again before the second patch.
TEST_F(Login, CancelledPromptsSendAnEmptyNameAndTheEmptyDigest) {
  ServeVersion({{"Version", "2"}, {"Auth", "1"}});
  TestPatcher t(RunConfig());
  AnswerPrompts(t);  // no answers: every prompt is cancelled
  t.Window().Run();

  // The empty name is asked for again before the next patch; the digest of "" is no empty
  // password, so that is not.
  std::vector<Prompt> expected = {kUserPrompt, kPasswordPrompt, kUserPrompt};
  EXPECT_EQ(prompts, expected);
  auto logins = LoginRequests();
  ASSERT_EQ(logins.size(), 2u);
  for (const auto& r : logins) EXPECT_EQ(r.query, "action=authenticate&user=&password=" + kEmptyDigest);
  EXPECT_EQ(StoredValue(t, "Username"), "");
  EXPECT_EQ(StoredValue(t, "Password"), kEmptyDigest);
  EXPECT_EQ(StoredValue(t, "Version"), "2");
}

struct CookieCase {
  std::string name;
  std::string set_cookie;  // empty: the login sets no cookie
  std::string session;     // the session id the download sends
  std::string encoded;     // as it stands in the request line
};
void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }

class LoginCookie : public Login, public ::testing::WithParamInterface<CookieCase> {};

// The id starts at index 10 and ends before the first semicolon. "sessionid=" has ten characters,
// so xyz is left; with "abcdefghijkl=xyz" the cut falls inside the name and gives kl=xyz. In
// "abc=xyz;" the semicolon comes before index 10, and without attributes there is none: both give
// an empty id.
TEST_P(LoginCookie, SessionIdIsTakenFromTheEleventhCharacter) {
  cookie = GetParam().set_cookie;
  ServeVersion({{"Version", "1"}, {"Auth", "1"}});
  TestPatcher t(RunConfig({{"Username", "alice"}, {"Password", Md5Hex("pw")}}));
  t.Window().Run();

  EXPECT_EQ(t.Window().FSessionId, GetParam().session);
  auto downloads = PatchRequests();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].Param("sessionId"), GetParam().session);
  // The raw query shows the escaping: the = inside kl=xyz must go out as %3D.
  EXPECT_EQ(downloads[0].query, "sessionId=" + GetParam().encoded + "&request=patch_1.kel");
  EXPECT_EQ(StoredValue(t, "Version"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Names, LoginCookie,
    ::testing::Values(CookieCase{"three_letters", "abc=xyz; path=/", "", ""},
                      CookieCase{"nine_letters", "sessionid=xyz; path=/", "xyz", "xyz"},
                      CookieCase{"twelve_letters", "abcdefghijkl=xyz; path=/", "kl=xyz", "kl%3Dxyz"},
                      CookieCase{"without_attributes", "sessionid=xyz", "", ""},
                      CookieCase{"none", "", "0", "0"}),
    [](const auto& info) { return info.param.name; });

// Logins and downloads share an address, and a partly downloaded first patch makes its download
// ask for a range. The 40 bytes on disk give bytes=40-, and the logins before and after must not
// carry it.
TEST_F(Login, LoginRequestNeverCarriesARange) {
  patches["patch_1.kel"] = MakePatchFile(ArtRecord(0, 0, NoiseBytes(2000)));
  ServeVersion({{"Version", "2"}, {"Auth", "1"}, {"EnableDownloadResume", "1"}});
  TestPatcher t(RunConfig({{"Username", "alice"}, {"Password", Md5Hex("pw")}}));
  WriteFile(Patches(t) + "download_1.kel", patches["patch_1.kel"].substr(0, 40));
  t.Window().Run();

  std::vector<std::string> seen;
  // An entry that ends in a space had no Range header.
  for (const auto& r : server.RequestsFor("srv/patcher.php"))
    seen.push_back((r.Param("action").empty() ? r.Param("request") : "login") + " " + r.Header("Range"));
  std::vector<std::string> expected = {"login ", "patch_1.kel bytes=40-", "login ", "patch_2.kel "};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(StoredValue(t, "Version"), "2");
}

// The patch is already on disk, so it is not downloaded, yet a login is still made. The stored
// digest fills the password, which leaves one prompt for the name.
TEST_F(Login, CachedPatchStillLogsIn) {
  ServeVersion({{"Version", "1"}, {"Auth", "1"}});
  answers = {"carol"};
  TestPatcher t(RunConfig({{"Password", Md5Hex("pw")}}));
  AnswerPrompts(t);
  WriteFile(Patches(t) + "patch_1.kel", patches["patch_1.kel"]);
  t.Window().Run();

  EXPECT_EQ(prompts, std::vector<Prompt>{kUserPrompt});
  ASSERT_EQ(LoginRequests().size(), 1u);
  EXPECT_EQ(LoginRequests()[0].Param("user"), "carol");
  EXPECT_TRUE(PatchRequests().empty());
  EXPECT_EQ(StoredValue(t, "Version"), "1");
}

// Unescaped, the & would start a new parameter and the # would end the query. The raw query shows
// %26, %3D, %20 and %23, while the decoded parameter and the stored name show the original text.
TEST_F(Login, NameReachesTheServerAsTyped) {
  ServeVersion({{"Version", "1"}, {"Auth", "1"}});
  answers = {"a&b=c #d"};
  TestPatcher t(RunConfig({{"Password", Md5Hex("pw")}}));
  AnswerPrompts(t);
  t.Window().Run();

  auto logins = LoginRequests();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].query, "action=authenticate&user=a%26b%3Dc%20%23d&password=" + Md5Hex("pw"));
  EXPECT_EQ(logins[0].Param("user"), "a&b=c #d");
  EXPECT_EQ(logins[0].Param("password"), Md5Hex("pw"));
  EXPECT_EQ(t.Cfg().ReadString("Username"), "a&b=c #d");
  EXPECT_EQ(StoredValue(t, "Username"), "a&b=c #d");
}

// Every file below folder, with its bytes.
std::vector<std::pair<std::string, std::string>> FilesBelow(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.emplace_back(entry.path().string(), ReadFile(entry.path().string()));
  return files;
}

// alice is stored, so the first login asks for the password alone and takes first. Its refusal
// brings both prompts, which take bob and second, and the second login passes.
TEST_F(Login, TypedPasswordAppearsNowhere) {
  const std::string first = "Geheim&Pass#42";
  const std::string second = "Zweites Geheim!";
  verdicts = {"no", "ok"};
  answers = {first, "bob", second};
  ServeVersion({{"Version", "1"}, {"Auth", "1"}});
  TestPatcher t(RunConfig({{"Username", "alice"}}));
  AnswerPrompts(t);
  t.Window().Run();
  ASSERT_EQ(StoredValue(t, "Version"), "1");
  ASSERT_EQ(LoginRequests().size(), 2u);

  EXPECT_EQ(StoredValue(t, "Password"), Md5Hex(second));
  EXPECT_EQ(LoginRequests()[0].Param("password"), Md5Hex(first));
  EXPECT_EQ(LoginRequests()[1].Param("password"), Md5Hex(second));
  // Both logs must exist, or the search below could pass without having looked at them.
  ASSERT_TRUE(Exists(t.ProgramDir() + "log.txt"));
  ASSERT_TRUE(Exists(t.ProgramDir() + "patcher.log"));
  // A request target holds text in escaped form, so that form is searched for as well. The last
  // one stops before the exclamation mark, which encoders may or may not escape.
  for (const std::string& typed : {first, second, std::string("Geheim%26Pass%2342"), std::string("Zweites%20Geheim")}) {
    for (const auto& [path, bytes] : FilesBelow(t.ProgramDir()))
      EXPECT_EQ(bytes.find(typed), std::string::npos) << typed << " in " << path;
    for (const auto& [path, bytes] : FilesBelow(game.Path()))
      EXPECT_EQ(bytes.find(typed), std::string::npos) << typed << " in " << path;
    for (const std::string& line : t.MemoLines()) EXPECT_EQ(line.find(typed), std::string::npos) << line;
    for (const auto& r : server.Requests()) {
      EXPECT_EQ(r.target.find(typed), std::string::npos) << r.target;
      for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(typed), std::string::npos) << name;
      // Parameters are compared decoded and whole, so a password sent in clear would be equal to
      // the typed text.
      for (const auto& [name, value] : r.params) EXPECT_NE(value, typed) << name;
    }
  }
}

}  // namespace
}  // namespace kel::test
