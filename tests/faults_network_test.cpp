// Network faults during the download of a patch, each followed by what the player sees (the
// last line of the message list and of "patcher.log") and what stays on disk: a connection
// cut at many byte offsets, with and without resume; stalls; error answers; a redirect
// loop; a server that ignores the range of a resumed request; a wrong digest and a body cut
// short of a verified download. Where the fault leaves something to continue, a second run
// against a healthy server finishes the patch, and the game files come out as from one
// clean run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/patch_run.h"

namespace kel::test {
namespace {

const std::string kOpeningExisting = "\xD6" "ffne vorhandenen Patch, bitte warten";
const std::string kPatchLoaded = "Patch geladen";

std::string DefectLine(int number) {
  return "Patch patch_" + std::to_string(number) + ".kel scheint defekt zu sein, patchen abgebrochen.";
}

std::string CutMessage(size_t received, size_t announced) {
  return "Connection closed after " + std::to_string(received) + " of " + std::to_string(announced) + " bytes";
}

// A game folder with an art family of one item and a patch of one art record whose bytes
// bzip2 cannot shrink, so that any prefix of the patch file is a different download state.
class NetworkFault : public PatchRun {
 protected:
  void SetUp() override {
    PatchRun::SetUp();
    WriteFile(game.Path() + "artidx.mul", IndexEntryBytes(0, 4, 0));
    WriteFile(game.Path() + "art.mul", "AAAA");
    item = NoiseBytes(20000, 7);
    patch = MakePatchFile(ArtRecord(1, 9, item));
  }

  void Serve(int resume, int auth = 0) {
    KeyValues keys = {{"Version", "1"}, {"Versionname", "Eins"}, {"EnableDownloadResume", std::to_string(resume)}};
    if (auth != 0) keys.emplace_back("Auth", std::to_string(auth));
    ServeVersion(keys);
  }

  // The next run of the same installation: the program folder as the run before left it
  // (its config.xml and the download file, if any). The run before goes first, as only one
  // patcher at a time may hold the globals.
  std::unique_ptr<TestPatcher> NextRun(std::unique_ptr<TestPatcher>& before) {
    const std::string config = ReadFile(before->ProgramDir() + "config.xml");
    const std::string download = Patches(*before) + "download_1.kel";
    const bool kept = Exists(download);
    const std::string part = ReadFile(download);
    before.reset();
    auto next = std::make_unique<TestPatcher>(config);
    if (kept) WriteFile(Patches(*next) + "download_1.kel", part);
    return next;
  }

  // A run that ended on a failure before the patch was loaded: the message is the last line
  // of the list and of "patcher.log", nothing was installed or recorded, the window is open.
  void ExpectFailedDownload(TestPatcher& t, const std::string& message) {
    const std::vector<std::string> memo = t.MemoLines();
    ASSERT_FALSE(memo.empty());
    EXPECT_EQ(memo.back(), message);
    EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), memo);
    EXPECT_EQ(CountLines(memo, "Lade Patch: 1"), 1u);
    EXPECT_EQ(CountLines(memo, kPatchLoaded), 0u);
    EXPECT_TRUE(t.Window().Visible());  // the abort of an exception leaves the window
    EXPECT_FALSE(Exists(Patches(t) + "patch_1.kel"));
    EXPECT_EQ(StoredValue(t, "Version"), "");
    EXPECT_EQ(StoredValue(t, "Versionname"), "");
    ExpectGameUntouched();
  }

  void ExpectGameUntouched() {
    EXPECT_EQ(ReadFile(game.Path() + "artidx.mul"), IndexEntryBytes(0, 4, 0));
    EXPECT_EQ(ReadFile(game.Path() + "art.mul"), "AAAA");
  }

  void ExpectInstalled(TestPatcher& t) {
    EXPECT_EQ(ReadFile(game.Path() + "artidx.mul"), IndexEntryBytes(0, 4, 0) + IndexEntryBytes(4, 20000, 9));
    EXPECT_TRUE(ReadFile(game.Path() + "art.mul") == "AAAA" + item) << "art.mul differs from a clean run";
    EXPECT_TRUE(ReadFile(Patches(t) + "patch_1.kel") == patch) << "the cached patch differs from the server's";
    EXPECT_FALSE(Exists(Patches(t) + "download_1.kel"));
    EXPECT_EQ(StoredValue(t, "Version"), "1");
    EXPECT_EQ(StoredValue(t, "Versionname"), "Eins");
    EXPECT_EQ(t.MemoLines().back(), "");  // "Patch installiert" and its empty line end the list
  }

  std::vector<std::string> PatchRanges() const {
    std::vector<std::string> ranges;
    for (const auto& r : server.RequestsFor("srv/patch_1.kel")) ranges.push_back(r.Header("Range"));
    return ranges;
  }

  std::string item;
  std::string patch;
};

// Cut connections -----------------------------------------------------------------------

// (resume, which of ten offsets): offset k of 0..8 is k * size / 9, the last is size - 1.
class CutDownload : public NetworkFault, public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  size_t Offset() const {
    const int k = std::get<1>(GetParam());
    return k == 9 ? patch.size() - 1 : static_cast<size_t>(k) * patch.size() / 9;
  }
};

TEST_P(CutDownload, KeepsThePartAndTheNextRunFinishes) {
  const int resume = std::get<0>(GetParam());
  const size_t offset = Offset();
  Serve(resume);
  HttpReply cut;
  cut.body = patch;
  cut.cut_after = offset;
  server.SetReply("srv/patch_1.kel", cut);

  auto first = std::make_unique<TestPatcher>(RunConfig());
  first->Window().Run();
  ExpectFailedDownload(*first, CutMessage(offset, patch.size()));
  // The part received stays after an exception in mid-transfer, whatever the setting.
  ASSERT_TRUE(Exists(Patches(*first) + "download_1.kel"));
  EXPECT_TRUE(ReadFile(Patches(*first) + "download_1.kel") == patch.substr(0, offset))
      << "the download file is not the " << offset << " bytes received";
  EXPECT_EQ(PatchRanges(), std::vector<std::string>{""});

  server.SetFile("srv/patch_1.kel", patch);
  server.ClearRequests();
  auto second = NextRun(first);
  second->Window().Run();
  ExpectInstalled(*second);
  // With resume the kept part is continued from its end (an empty part asks for no range);
  // without, it is deleted and the whole file fetched.
  const std::string range = resume && offset > 0 ? "bytes=" + std::to_string(offset) + "-" : "";
  EXPECT_EQ(PatchRanges(), std::vector<std::string>{range});
  EXPECT_EQ(CountLines(second->MemoLines(), kOpeningExisting), resume ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Offsets, CutDownload, ::testing::Combine(::testing::Values(0, 1), ::testing::Range(0, 10)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "resume" : "no_resume") + "_offset" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A server that cuts every response after a quarter of the patch: with resume each run
// adds a quarter and the fourth finishes; without, every run starts again from byte 0.
TEST_F(NetworkFault, RepeatedCutsAddUpOnlyWithResume) {
  const size_t quarter = (patch.size() + 3) / 4;
  for (int resume : {1, 0}) {
    SCOPED_TRACE(resume ? "resume" : "no resume");
    WriteFile(game.Path() + "artidx.mul", IndexEntryBytes(0, 4, 0));
    WriteFile(game.Path() + "art.mul", "AAAA");
    Serve(resume);
    HttpReply cut;
    cut.body = patch;
    cut.cut_after = quarter;
    server.SetReply("srv/patch_1.kel", cut);
    server.ClearRequests();

    auto t = std::make_unique<TestPatcher>(RunConfig());
    for (int run = 1; run <= 4; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      t->Window().Run();
      const size_t before = resume ? (run - 1) * quarter : 0;
      if (resume && run == 4) {
        ExpectInstalled(*t);
        break;
      }
      // The length announced is that of this response: the rest of the file after a range.
      ExpectFailedDownload(*t, CutMessage(quarter, patch.size() - before));
      EXPECT_TRUE(ReadFile(Patches(*t) + "download_1.kel") == patch.substr(0, before + quarter));
      t = NextRun(t);
    }
    std::vector<std::string> expected;
    for (size_t k = 0; k < 4; ++k) expected.push_back(resume && k > 0 ? "bytes=" + std::to_string(k * quarter) + "-" : "");
    EXPECT_EQ(PatchRanges(), expected);
  }
}

// A resumed request that the server answers with the whole file (it ignores the range): the
// download file is written anew from byte 0, not behind the kept part.
TEST_F(NetworkFault, ServerIgnoringTheRangeOfAResumeGivesTheWholeFile) {
  Serve(1);
  HttpReply cut;
  cut.body = patch;
  cut.cut_after = patch.size() / 2;
  server.SetReply("srv/patch_1.kel", cut);
  auto first = std::make_unique<TestPatcher>(RunConfig());
  first->Window().Run();
  ExpectFailedDownload(*first, CutMessage(patch.size() / 2, patch.size()));

  HttpReply whole;
  whole.body = patch;
  whole.honour_range = false;
  server.SetReply("srv/patch_1.kel", whole);
  server.ClearRequests();
  auto second = NextRun(first);
  second->Window().Run();
  ExpectInstalled(*second);
  EXPECT_EQ(PatchRanges(), std::vector<std::string>{"bytes=" + std::to_string(patch.size() / 2) + "-"});
}

// Stalls ----------------------------------------------------------------------------------

struct StallCase {
  std::string name;
  int header_delay_ms;
  size_t stall_after;  // body bytes before the stall (kNever: the headers stall)
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledDownload : public NetworkFault, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledDownload, EndsWithTheStallAndTheNextRunResumes) {
  const StallCase& c = GetParam();
  Serve(1);
  HttpReply stall;
  stall.body = patch;
  stall.header_delay_ms = c.header_delay_ms;
  stall.stall_after = c.stall_after;
  stall.stall_ms = 20000;  // ends when the server goes
  server.SetReply("srv/patch_1.kel", stall);

  auto first = std::make_unique<TestPatcher>(RunConfig());
  first->Window().HTTP.StallTimeoutMs = 300;
  first->Window().Run();
  ExpectFailedDownload(*first, "Transfer stalled: no data received for 300 ms");
  const size_t kept = c.stall_after == HttpReply::kNever ? 0 : c.stall_after;
  EXPECT_TRUE(ReadFile(Patches(*first) + "download_1.kel") == patch.substr(0, kept));

  server.SetFile("srv/patch_1.kel", patch);
  server.ClearRequests();
  auto second = NextRun(first);
  second->Window().Run();
  ExpectInstalled(*second);
  EXPECT_EQ(PatchRanges(), std::vector<std::string>{kept > 0 ? "bytes=" + std::to_string(kept) + "-" : ""});
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledDownload,
                         ::testing::Values(StallCase{"before_the_headers", 20000, HttpReply::kNever},
                                           StallCase{"right_after_the_headers", 0, 0},
                                           StallCase{"in_the_middle_of_the_body", 0, 9000}),
                         [](const auto& info) { return info.param.name; });

// Error answers and a redirect loop ---------------------------------------------------------

struct StatusCase {
  std::string name;
  int status;
  bool kept_part;  // resume enabled and 5000 bytes of an earlier download on disk
  std::vector<std::string> ranges;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ErrorAnswer : public NetworkFault, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ErrorAnswer, EndsWithTheStatusLineAndKeepsTheKeptPart) {
  const StatusCase& c = GetParam();
  Serve(c.kept_part ? 1 : 0);
  server.SetStatus("srv/patch_1.kel", c.status);
  auto t = std::make_unique<TestPatcher>(RunConfig());
  const std::string part = patch.substr(0, 5000);
  if (c.kept_part) WriteFile(Patches(*t) + "download_1.kel", part);
  t->Window().Run();

  const std::vector<std::string> memo = t->MemoLines();
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.back().rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << memo.back();
  ExpectFailedDownload(*t, memo.back());
  EXPECT_EQ(PatchRanges(), c.ranges);
  // An error answer writes no body: the part on disk is as it was, and a fresh download
  // file stays empty. A refused range (416) is asked for once more without a range, into
  // an empty file, before the run gives up.
  const bool part_stays = c.kept_part && c.status != 416;
  EXPECT_TRUE(ReadFile(Patches(*t) + "download_1.kel") == (part_stays ? part : ""));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ErrorAnswer,
    ::testing::Values(StatusCase{"not_found", 404, false, {""}}, StatusCase{"range_refused", 416, false, {""}},
                      StatusCase{"server_error", 500, false, {""}},
                      StatusCase{"not_found_resumed", 404, true, {"bytes=5000-"}},
                      StatusCase{"range_refused_resumed", 416, true, {"bytes=5000-", ""}},
                      StatusCase{"server_error_resumed", 500, true, {"bytes=5000-"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(NetworkFault, RedirectLoopEndsAfterTheRedirectLimit) {
  Serve(0);
  server.SetRedirect("srv/patch_1.kel", server.BaseUrl() + "srv/moved.kel");
  server.SetRedirect("srv/moved.kel", "/srv/patch_1.kel", 301);
  auto t = std::make_unique<TestPatcher>(RunConfig());
  t->Window().Run();
  ExpectFailedDownload(*t, "Too many redirects: more than 100");
  // The first request and 100 redirects followed: 51 for the patch, 50 for the other name.
  EXPECT_EQ(server.RequestsFor("srv/patch_1.kel").size(), 51u);
  EXPECT_EQ(server.RequestsFor("srv/moved.kel").size(), 50u);
  EXPECT_EQ(ReadFile(Patches(*t) + "download_1.kel"), "");
}

// A redirect to the patch elsewhere is followed, and the body lands in the download file.
TEST_F(NetworkFault, RedirectToTheFileIsFollowed) {
  Serve(0);
  server.SetRedirect("srv/patch_1.kel", "/mirror/patch_1.kel", 302);
  server.SetFile("mirror/patch_1.kel", patch);
  auto t = std::make_unique<TestPatcher>(RunConfig());
  t->Window().Run();
  ExpectInstalled(*t);
}

// Verified downloads --------------------------------------------------------------------------

class WrongDigest : public NetworkFault, public ::testing::WithParamInterface<int> {};

// Auth -1: a verified download without a login. A digest that never matches gives three
// attempts and the fixed German line; the window closes. With resume the last attempt's
// file stays, and a next run against a server with the right digest finishes.
TEST_P(WrongDigest, ThreeAttemptsThenTheFixedLine) {
  const int resume = GetParam();
  Serve(resume, -1);
  std::string digest = Md5Hex("not this patch");
  server.SetHandler("srv/patcher.php", [&](const HttpRequestRecord& request) {
    HttpReply reply;
    reply.body = patch;
    reply.headers.emplace_back("patch_verification", digest);
    if (request.query != "sessionId=&request=patch_1.kel") reply.status = 403;
    return reply;
  });
  auto first = std::make_unique<TestPatcher>(RunConfig());
  first->Window().Run();

  const std::vector<std::string> memo = first->MemoLines();
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.back(), DefectLine(1));
  EXPECT_EQ(CountLines(memo, DefectLine(1)), 1u);
  EXPECT_EQ(ReadLines(first->ProgramDir() + "patcher.log"), memo);
  EXPECT_FALSE(first->Window().Visible());
  EXPECT_EQ(CountLines(memo, kPatchLoaded), 0u);
  EXPECT_EQ(CountLines(memo, kOpeningExisting), resume ? 2u : 0u);
  // Three attempts, each of which received the whole file once (with resume the later
  // attempts first ask for the rest of the complete file and are refused).
  size_t whole = 0;
  for (const auto& r : server.RequestsFor("srv/patcher.php")) whole += r.Header("Range").empty();
  EXPECT_EQ(whole, 3u);
  EXPECT_FALSE(Exists(Patches(*first) + "patch_1.kel"));
  EXPECT_EQ(Exists(Patches(*first) + "download_1.kel"), resume > 0);
  EXPECT_EQ(StoredValue(*first, "Version"), "");
  ExpectGameUntouched();

  digest = Md5ToHex(Md5OfString(patch));
  server.ClearRequests();
  auto second = NextRun(first);
  second->Window().Run();
  ExpectInstalled(*second);
  EXPECT_EQ(CountLines(second->MemoLines(), DefectLine(1)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Resume, WrongDigest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? std::string("resume") : std::string("no_resume"); });

// A verified download whose body ends short is a failed attempt like a wrong digest: the
// next attempt continues the part from its end (resume) or fetches the file anew. Cut once,
// the second attempt finishes; cut every time, the third gives up with the fixed line, and
// with resume the three parts add up to a file that the next run continues.
struct CutVerifiedCase {
  std::string name;
  int resume;
  bool every_time;
  std::vector<std::string> ranges;  // the Range header of each request
};
void PrintTo(const CutVerifiedCase& c, std::ostream* os) { *os << c.name; }

class CutVerifiedDownload : public NetworkFault, public ::testing::WithParamInterface<CutVerifiedCase> {};

constexpr size_t kVerifiedCut = 5000;

TEST_P(CutVerifiedDownload, CountsAsAFailedAttempt) {
  const CutVerifiedCase& c = GetParam();
  Serve(c.resume, -1);
  auto answers = std::make_shared<std::atomic<int>>(0);
  server.SetHandler("srv/patcher.php", [&, answers](const HttpRequestRecord&) {
    HttpReply reply;
    reply.body = patch;
    if (c.every_time || (*answers)++ == 0) reply.cut_after = kVerifiedCut;
    reply.headers.emplace_back("patch_verification", Md5ToHex(Md5OfString(patch)));
    return reply;
  });
  auto first = std::make_unique<TestPatcher>(RunConfig());
  first->Window().Run();

  std::vector<std::string> ranges;
  for (const auto& r : server.RequestsFor("srv/patcher.php")) ranges.push_back(r.Header("Range"));
  EXPECT_EQ(ranges, c.ranges);
  const std::vector<std::string> memo = first->MemoLines();
  EXPECT_EQ(CountLines(memo, kOpeningExisting), c.resume ? c.ranges.size() - 1 : 0u);
  EXPECT_EQ(CountPrefixed(memo, "Connection closed"), 0u);
  if (!c.every_time) {
    ExpectInstalled(*first);
    EXPECT_EQ(CountLines(memo, DefectLine(1)), 0u);
    return;
  }
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.back(), DefectLine(1));
  EXPECT_EQ(CountLines(memo, kPatchLoaded), 0u);
  EXPECT_EQ(ReadLines(first->ProgramDir() + "patcher.log"), memo);
  EXPECT_FALSE(first->Window().Visible());
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
  EXPECT_FALSE(Exists(Patches(*first) + "patch_1.kel"));
  EXPECT_EQ(StoredValue(*first, "Version"), "");
  ExpectGameUntouched();
  EXPECT_EQ(Exists(Patches(*first) + "download_1.kel"), c.resume > 0);
  if (!c.resume) return;
  EXPECT_TRUE(ReadFile(Patches(*first) + "download_1.kel") == patch.substr(0, 3 * kVerifiedCut));

  HttpReply healthy;
  healthy.body = patch;
  healthy.headers.emplace_back("patch_verification", Md5Hex(patch));
  server.SetReply("srv/patcher.php", healthy);
  server.ClearRequests();
  auto second = NextRun(first);
  second->Window().Run();
  ExpectInstalled(*second);
  auto requests = server.RequestsFor("srv/patcher.php");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(3 * kVerifiedCut) + "-");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutVerifiedDownload,
    ::testing::Values(CutVerifiedCase{"once_resumed", 1, false, {"", "bytes=5000-"}},
                      CutVerifiedCase{"once_fetched_anew", 0, false, {"", ""}},
                      CutVerifiedCase{"every_time_resumed", 1, true, {"", "bytes=5000-", "bytes=10000-"}},
                      CutVerifiedCase{"every_time_fetched_anew", 0, true, {"", "", ""}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kel::test
