// The patch loop of whole runs against the local server: patches installed one after the
// other, resumed and verified downloads, the stale cache, cancels, jumps, and the ends of
// a run after a cut download, a given-up verification or an installer failure.
#include <dirent.h>
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files.h"
#include "support/patch_run.h"

namespace kel::test {
namespace {

const std::string kOpeningExisting = "\xD6" "ffne vorhandenen Patch, bitte warten";

std::string DefectLine(int number) {
  return "Patch patch_" + std::to_string(number) + ".kel scheint defekt zu sein, patchen abgebrochen.";
}

// The installer's step log of one patch whose records logged `record_lines`.
std::vector<std::string> PatchLog(const std::vector<std::string>& record_lines) {
  std::vector<std::string> lines = {"Beginne Patch", "Erstelle Tempfile", "Beginne entpacken", "Entpacken beendet"};
  lines.insert(lines.end(), record_lines.begin(), record_lines.end());
  lines.insert(lines.end(), {"L\xF6" "sche Tempfile", "Patch fertig"});
  return lines;
}

// Files of the game folder that this process holds open.
std::vector<std::string> OpenGameFiles(const std::string& game_folder) {
  std::string prefix = PhysicalFolder(game_folder) + "/";
  std::vector<std::string> open;
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return open;
  while (dirent* entry = readdir(fds)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string path(target, static_cast<size_t>(n));
    if (path.rfind(prefix, 0) == 0) open.push_back(path);
  }
  closedir(fds);
  return open;
}

class PatchLoop : public PatchRun {
 protected:
  // An art family with one item: entry 0 -> "AAAA".
  void WriteArtFamily() {
    WriteFile(game.Path() + "artidx.mul", IndexEntryBytes(0, 4, 0));
    WriteFile(game.Path() + "art.mul", "AAAA");
  }
  std::string ArtIndex() const { return ReadFile(game.Path() + "artidx.mul"); }
  std::string ArtData() const { return ReadFile(game.Path() + "art.mul"); }
};

// What is known of the run when pass n begins, taken at its first message processing.
struct PassStart {
  int overall;
  std::string version;
  std::vector<std::string> message;
  bool operator==(const PassStart& o) const {
    return overall == o.overall && version == o.version && message == o.message;
  }
};

std::ostream& operator<<(std::ostream& os, const PassStart& p) {
  os << "{" << p.overall << ", \"" << p.version << "\", [";
  for (const auto& line : p.message) os << "\"" << line << "\" ";
  return os << "]}";
}

TEST_F(PatchLoop, ThreePatchesAreInstalledOneAfterTheOther) {
  WriteArtFamily();
  ServeVersion({{"Version", "3"}, {"Versionname", "Drei"}, {"PatchMessages", "1"}});
  server.SetFile("srv/messages.ini", "[Patch]\r\n1=Erste\\nZeile\r\n3=Dritte\r\n");
  const std::string patch1 = MakePatchFile(ArtRecord(0, 7, "BBBBBB"));
  const std::string patch2 = MakePatchFile(ArtRecord(2, 1, "CC"));
  const std::string patch3 = MakePatchFile(WholeFileRecord("hello.txt", "hi there") + ArtRecord(1, 0, "DDD"));
  server.SetFile("srv/patch_1.kel", patch1);
  server.SetFile("srv/patch_2.kel", patch2);
  server.SetFile("srv/patch_3.kel", patch3);
  TestPatcher t(RunConfig());
  std::vector<PassStart> passes;
  t.Ui().OnProcessMessages = [&](int) {
    if (CountPrefixed(t.MemoLines(), "Lade Patch: ") > passes.size())
      passes.push_back({t.Window().BalkenGesamt.Percent(), StoredValue(t, "Version"),
                        t.Window().MemoShardinfo.Lines()});
  };
  t.Window().Run();

  // Entry 1 was filled with an empty entry by patch 2 and replaced by patch 3.
  EXPECT_EQ(ArtIndex(), IndexEntryBytes(4, 6, 7) + IndexEntryBytes(12, 3, 0) + IndexEntryBytes(10, 2, 1));
  EXPECT_EQ(ArtData(), "AAAABBBBBBCCDDD");
  EXPECT_EQ(ReadFile(game.Path() + "hello.txt"), "hi there");

  std::vector<PassStart> expected_passes = {{0, "", {"Erste", "Zeile"}}, {33, "1", {"keine Nachricht"}},
                                            {66, "2", {"Dritte"}}};
  EXPECT_EQ(passes, expected_passes);
  EXPECT_EQ(t.Window().BalkenGesamt.Percent(), 100);
  EXPECT_EQ(StoredValue(t, "Version"), "3");
  EXPECT_EQ(StoredValue(t, "Versionname"), "Drei");

  std::vector<std::string> memo = StartLines("", "Drei");
  memo.push_back("3 neue Patches");
  for (int n = 1; n <= 3; ++n) {
    std::vector<std::string> pass = InstalledLines(n);
    memo.insert(memo.end(), pass.begin(), pass.end());
  }
  EXPECT_EQ(t.MemoLines(), memo);
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), memo);

  std::vector<std::string> log = PatchLog({"N\xE4" "chster Index: art", "\xD6" "ffne artidx.mul.",
                                           "artidx.mul ge\xF6" "ffnet.", "\xD6" "ffne art.mul.",
                                           "art.mul ge\xF6" "ffnet.", "Patche Art. Index: 0", "Art Fertig"});
  std::vector<std::string> log2 = PatchLog({"N\xE4" "chster Index: art", "Patche Art. Index: 2", "Art Fertig"});
  std::vector<std::string> log3 =
      PatchLog({"N\xE4" "chster Index: copying file", "Erstelle MemoryStream", "Speichere MemoryStream nach hello.txt",
                "Index fertig", "N\xE4" "chster Index: art", "Patche Art. Index: 1", "Art Fertig"});
  log.insert(log.end(), log2.begin(), log2.end());
  log.insert(log.end(), log3.begin(), log3.end());
  EXPECT_EQ(t.LogLines(), log);

  // The patch files stay as the cache of later runs; nothing else is left behind.
  EXPECT_EQ(ReadFile(Patches(t) + "patch_1.kel"), patch1);
  EXPECT_EQ(ReadFile(Patches(t) + "patch_2.kel"), patch2);
  EXPECT_EQ(ReadFile(Patches(t) + "patch_3.kel"), patch3);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_FALSE(Exists(Patches(t) + "download_" + std::to_string(n) + ".kel"));
    auto requests = server.RequestsFor("srv/patch_" + std::to_string(n) + ".kel");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].HasHeader("Range"));
  }
  EXPECT_FALSE(Exists(Patches(t) + "temp.kel"));
  EXPECT_FALSE(Exists(Patches(t) + "messages.ini"));
  EXPECT_EQ(t.Window().FFileCache, nullptr);
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
}

// A patch of one art record whose bytes bzip2 cannot shrink, so that a part of it can be
// left on disk as an earlier download.
class PatchLoopDownload : public PatchLoop {
 protected:
  void SetUp() override {
    PatchLoop::SetUp();
    WriteArtFamily();
    item = NoiseBytes(3000);
    patch = MakePatchFile(ArtRecord(1, 9, item));
  }
  void ExpectInstalled(const TestPatcher& t) {
    EXPECT_EQ(ArtIndex(), IndexEntryBytes(0, 4, 0) + IndexEntryBytes(4, 3000, 9));
    EXPECT_EQ(ArtData(), "AAAA" + item);
    EXPECT_EQ(ReadFile(Patches(t) + "patch_1.kel"), patch);
    EXPECT_FALSE(Exists(Patches(t) + "download_1.kel"));
    EXPECT_EQ(StoredValue(t, "Version"), "1");
  }
  std::string item;
  std::string patch;
};

struct ResumeCase {
  std::string name;
  int resume;            // the version file's EnableDownloadResume
  std::string on_disk;   // "prefix": the patch's first 40 bytes; "junk": 40 other bytes; "long": more than the patch
  bool honour_range;
  // The Range header of each request: "" for none, "long" for the range from the end of
  // the file on disk, else the header itself.
  std::vector<std::string> ranges;
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class PatchLoopResume : public PatchLoopDownload, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(PatchLoopResume, ContinuesOrReplacesTheDownloadFile) {
  const ResumeCase& c = GetParam();
  ServeVersion({{"Version", "1"}, {"EnableDownloadResume", std::to_string(c.resume)}});
  HttpReply reply;
  reply.body = patch;
  reply.honour_range = c.honour_range;
  server.SetReply("srv/patch_1.kel", reply);
  TestPatcher t(RunConfig());
  std::string on_disk = c.on_disk == "prefix" ? patch.substr(0, 40)
                        : c.on_disk == "junk" ? std::string(40, 'J')
                                              : std::string(patch.size() + 5, 'L');
  WriteFile(Patches(t) + "download_1.kel", on_disk);
  t.Window().Run();

  ExpectInstalled(t);
  std::vector<std::string> ranges, expected_ranges;
  for (const auto& r : server.RequestsFor("srv/patch_1.kel")) ranges.push_back(r.Header("Range"));
  for (const auto& r : c.ranges)
    expected_ranges.push_back(r == "long" ? "bytes=" + std::to_string(on_disk.size()) + "-" : r);
  EXPECT_EQ(ranges, expected_ranges);
  EXPECT_EQ(CountLines(t.MemoLines(), kOpeningExisting), c.resume > 0 ? 1u : 0u);
  if (c.resume > 0) {
    // The line comes right after the pass's first line, before the transfer line.
    const std::vector<std::string> memo = t.MemoLines();
    auto at = std::find(memo.begin(), memo.end(), kOpeningExisting);
    ASSERT_NE(at, memo.begin());
    EXPECT_EQ(*(at - 1), "Lade Patch: 1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchLoopResume,
    ::testing::Values(ResumeCase{"resumed", 1, "prefix", true, {"bytes=40-"}},
                      ResumeCase{"disabled_replaces_the_file", 0, "junk", true, {""}},
                      // 200 with the whole file: written from byte 0, not behind the old part.
                      ResumeCase{"server_ignores_the_range", 1, "junk", false, {"bytes=40-"}},
                      // 416: asked for again without a range, into an empty file.
                      ResumeCase{"range_not_satisfiable", 1, "long", true, {"long", ""}}),
    [](const auto& info) { return info.param.name; });

// A whole-file answer without a body to a resumed request leaves an empty download file:
// its digest is the server's at the first attempt (the old part is not kept in front).
TEST_F(PatchLoopDownload, WholeEmptyAnswerToAResumedRequestEmptiesTheFile) {
  ServeVersion({{"Version", "1"}, {"Auth", "-1"}, {"EnableDownloadResume", "1"}});
  HttpReply reply;
  reply.honour_range = false;
  reply.headers.emplace_back("patch_verification", Md5Hex(""));
  server.SetReply("srv/patcher.php", reply);
  TestPatcher t(RunConfig());
  WriteFile(Patches(t) + "download_1.kel", std::string(40, 'J'));
  t.Window().Run();

  auto requests = server.RequestsFor("srv/patcher.php");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=40-");
  EXPECT_EQ(CountLines(t.MemoLines(), DefectLine(1)), 0u);
  EXPECT_FALSE(Exists(Patches(t) + "download_1.kel"));
  // The empty patch file is no archive: the failure is shown and the file goes.
  EXPECT_FALSE(Exists(Patches(t) + "patch_1.kel"));
  EXPECT_EQ(StoredValue(t, "Version"), "");
}

// A part on disk above 2 GiB (a sparse file: only its size counts), resumed, that the server
// answers with the whole file: the file is written anew from byte 0 and not behind the part,
// although the 32-bit resume offset of the progress display cannot hold the part's size.
class PatchLoopLargePart : public PatchLoopDownload, public ::testing::WithParamInterface<int64_t> {};

TEST_P(PatchLoopLargePart, WholeAnswerToAResumeReplacesThePart) {
  const int64_t part_size = GetParam();
  ServeVersion({{"Version", "1"}, {"EnableDownloadResume", "1"}});
  HttpReply whole;
  whole.body = patch;
  whole.honour_range = false;
  server.SetReply("srv/patch_1.kel", whole);
  TestPatcher t(RunConfig());
  const std::string part = Patches(t) + "download_1.kel";
  WriteFile(part, "");
  if (truncate(part.c_str(), part_size) != 0) GTEST_SKIP() << "no sparse file of " << part_size << " bytes here";
  t.Window().Run();

  ExpectInstalled(t);
  auto requests = server.RequestsFor("srv/patch_1.kel");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(part_size) + "-");
  EXPECT_EQ(CountLines(t.MemoLines(), kOpeningExisting), 1u);
}

// Sizes whose 32-bit truncation is negative and zero.
INSTANTIATE_TEST_SUITE_P(Sizes, PatchLoopLargePart, ::testing::Values((int64_t{1} << 31) + 40, int64_t{1} << 32),
                         [](const auto& info) { return std::to_string(info.param); });

// A resumed download whose response announces a length of 2^63 or more: the length reads as
// the largest 64-bit one, the progress adds the resumed part to it without overflowing, and
// the body that ends at the close of the connection is short of it.
TEST_F(PatchLoopDownload, ResumedAnswerWithALengthBeyond64Bits) {
  for (const char* announced : {"9223372036854775807", "9223372036854775808", "99999999999999999999"}) {
    SCOPED_TRACE(announced);
    ServeVersion({{"Version", "1"}, {"EnableDownloadResume", "1"}});
    HttpReply reply;
    reply.body = patch;
    reply.announced_length = announced;
    server.SetReply("srv/patch_1.kel", reply);
    server.ClearRequests();
    TestPatcher t(RunConfig());
    WriteFile(Patches(t) + "download_1.kel", patch.substr(0, 40));
    std::string amount;
    t.Ui().OnProcessMessages = [&](int) {
      if (!t.Window().Menge.Caption().empty()) amount = t.Window().Menge.Caption();
    };
    t.Window().Run();

    auto requests = server.RequestsFor("srv/patch_1.kel");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=40-");
    EXPECT_EQ(amount, std::to_string(patch.size() / 1024) + "/9007199254740991 kb");
    EXPECT_EQ(t.MemoLines().back(),
              "Connection closed after " + std::to_string(patch.size() - 40) + " of 9223372036854775807 bytes");
    // The part received stays, as after any cut transfer.
    EXPECT_TRUE(ReadFile(Patches(t) + "download_1.kel") == patch);
    EXPECT_FALSE(Exists(Patches(t) + "patch_1.kel"));
    EXPECT_EQ(StoredValue(t, "Version"), "");
  }
}

TEST_F(PatchLoopDownload, CutConnectionKeepsThePartForALaterRun) {
  ServeVersion({{"Version", "1"}, {"EnableDownloadResume", "1"}});
  HttpReply reply;
  reply.body = patch;
  reply.cut_after = 500;
  server.SetReply("srv/patch_1.kel", reply);
  std::string kept;
  {
    TestPatcher t(RunConfig());
    t.Window().Run();
    std::vector<std::string> memo = t.MemoLines();
    ASSERT_GE(memo.size(), 3u);
    EXPECT_EQ(memo[memo.size() - 3], "Lade Patch: 1");
    EXPECT_EQ(memo[memo.size() - 2], "Lade " + std::to_string(patch.size() / 1024) + " kb.");
    EXPECT_NE(memo.back().find("500"), std::string::npos) << memo.back();  // the HTTP layer's message
    EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), memo);
    EXPECT_TRUE(t.Window().Visible());  // an exception's abort does not close the window
    EXPECT_EQ(waits, std::vector<uint32_t>{5000});
    EXPECT_FALSE(Exists(Patches(t) + "patch_1.kel"));
    EXPECT_EQ(StoredValue(t, "Version"), "");
    EXPECT_EQ(ArtData(), "AAAA");
    kept = ReadFile(Patches(t) + "download_1.kel");
    EXPECT_EQ(kept, patch.substr(0, 500));
  }

  // The next run continues the kept part from its end.
  server.SetFile("srv/patch_1.kel", patch);
  server.ClearRequests();
  TestPatcher t(RunConfig());
  WriteFile(Patches(t) + "download_1.kel", kept);
  t.Window().Run();
  ExpectInstalled(t);
  auto requests = server.RequestsFor("srv/patch_1.kel");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=500-");
}

struct HashCase {
  std::string name;
  bool cached;        // a different, valid patch file is in the "patches" folder
  std::string entry;  // the hashes.ini line for patch 1; "right": the cached file's digest in upper case
  bool downloaded;
};
void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class PatchLoopHashes : public PatchLoop, public ::testing::WithParamInterface<HashCase> {};

TEST_P(PatchLoopHashes, StaleCacheIsFetchedAnew) {
  const HashCase& c = GetParam();
  WriteArtFamily();
  const std::string served = MakePatchFile(ArtRecord(0, 0, "SERVER"));
  const std::string cached = MakePatchFile(ArtRecord(0, 0, "CACHE"));
  std::string entry = c.entry == "right" ? "1=" + LowerCase(Md5ToHex(Md5OfString(cached))) : c.entry;
  for (char& ch : entry) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ServeVersion({{"Version", "1"}, {"Hashes", "1"}});
  server.SetFile("srv/hashes.ini", "[Patch]\r\n" + entry + "\r\n");
  server.SetFile("srv/patch_1.kel", served);
  TestPatcher t(RunConfig());
  if (c.cached) WriteFile(Patches(t) + "patch_1.kel", cached);
  t.Window().Run();

  EXPECT_EQ(server.RequestsFor("srv/patch_1.kel").size(), c.downloaded ? 1u : 0u);
  EXPECT_EQ(ArtData(), "AAAA" + std::string(c.downloaded ? "SERVER" : "CACHE"));
  EXPECT_EQ(ReadFile(Patches(t) + "patch_1.kel"), c.downloaded ? served : cached);
  EXPECT_EQ(StoredValue(t, "Version"), "1");
  EXPECT_FALSE(Exists(Patches(t) + "hashes.ini"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchLoopHashes,
    ::testing::Values(HashCase{"wrong_digest", true, "1=0123456789abcdef0123456789abcdef", true},
                      HashCase{"right_digest_in_upper_case", true, "right", false},
                      HashCase{"no_entry", true, "2=0123456789abcdef0123456789abcdef", false},
                      // a fresh download is never compared with the list
                      HashCase{"fresh_download_not_checked", false, "1=0123456789abcdef0123456789abcdef", true}),
    [](const auto& info) { return info.param.name; });

struct VerifyCase {
  std::string name;
  std::string header;  // "right" (upper case), "wrong", "missing"
  int resume;
};
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class PatchLoopVerified : public PatchLoop, public ::testing::WithParamInterface<VerifyCase> {};

// Auth -1: every download goes through patcher.php with the digest check, without a login.
TEST_P(PatchLoopVerified, ChecksTheDigestOfTheServer) {
  const VerifyCase& c = GetParam();
  WriteArtFamily();
  const std::string patch = MakePatchFile(ArtRecord(0, 0, NoiseBytes(2000)));
  ServeVersion({{"Version", "1"}, {"Auth", "-1"}, {"EnableDownloadResume", std::to_string(c.resume)}});
  server.SetHandler("srv/patcher.php", [&](const HttpRequestRecord& request) {
    HttpReply reply;
    if (request.Param("request") != "patch_1.kel") {
      reply.status = 404;
      return reply;
    }
    reply.body = patch;
    if (c.header == "right") reply.headers.emplace_back("patch_verification", Md5ToHex(Md5OfString(patch)));
    if (c.header == "wrong") reply.headers.emplace_back("patch_verification", Md5Hex("something else"));
    return reply;
  });
  TestPatcher t(RunConfig());
  t.Window().Run();

  std::vector<HttpRequestRecord> requests = server.RequestsFor("srv/patcher.php");
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r.Param("action"), "");  // no login
    EXPECT_EQ(r.query, "sessionId=&request=patch_1.kel");
  }
  if (c.header == "right") {
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(StoredValue(t, "Version"), "1");
    EXPECT_EQ(ReadFile(Patches(t) + "patch_1.kel"), patch);
    EXPECT_FALSE(Exists(Patches(t) + "download_1.kel"));
    return;
  }
  // Three attempts; with resume each later attempt asks for the rest of the complete file,
  // is refused with 416 and fetches it whole again.
  EXPECT_EQ(requests.size(), c.resume ? 5u : 3u);
  EXPECT_EQ(CountLines(t.MemoLines(), kOpeningExisting), c.resume ? 2u : 0u);
  EXPECT_EQ(t.MemoLines().back(), DefectLine(1));
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log").back(), DefectLine(1));
  EXPECT_FALSE(t.Window().Visible());
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
  EXPECT_FALSE(Exists(Patches(t) + "patch_1.kel"));
  EXPECT_EQ(Exists(Patches(t) + "download_1.kel"), c.resume > 0);
  if (c.resume) {
    EXPECT_EQ(ReadFile(Patches(t) + "download_1.kel"), patch);
  }
  EXPECT_EQ(StoredValue(t, "Version"), "");
  EXPECT_EQ(ArtData(), "AAAA");
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchLoopVerified,
                         ::testing::Values(VerifyCase{"right", "right", 0}, VerifyCase{"wrong", "wrong", 0},
                                           VerifyCase{"wrong_resumable", "wrong", 1},
                                           VerifyCase{"missing", "missing", 0}),
                         [](const auto& info) { return info.param.name; });

struct SuffixCase {
  std::string name;
  std::string suffix;   // the version file's FileSuffix
  int auth;             // 0: plain download; -1: verified, without a login
  std::string encoded;  // the suffix as the request carries it (path segment or query value)
};
void PrintTo(const SuffixCase& c, std::ostream* os) { *os << c.name; }

class PatchLoopSuffix : public PatchLoopDownload, public ::testing::WithParamInterface<SuffixCase> {};

// A suffix that cannot stand in a URL as it is goes out percent-encoded; the files on disk
// keep it as it arrived.
TEST_P(PatchLoopSuffix, IsEncodedInTheRequestOnly) {
  const SuffixCase& c = GetParam();
  ServeVersion({{"Version", "1"}, {"FileSuffix", c.suffix}, {"Auth", std::to_string(c.auth)}});
  if (c.auth == 0) {
    server.SetFile("srv/patch_1." + c.encoded, patch);
  } else {
    server.SetHandler("srv/patcher.php", [&](const HttpRequestRecord& request) {
      HttpReply reply;
      if (request.query != "sessionId=&request=patch_1." + c.encoded) {
        reply.status = 404;
        return reply;
      }
      reply.body = patch;
      reply.headers.emplace_back("patch_verification", Md5Hex(patch));
      return reply;
    });
  }
  TestPatcher t(RunConfig());
  t.Window().Run();

  EXPECT_EQ(ArtData(), "AAAA" + item);
  EXPECT_EQ(StoredValue(t, "Version"), "1");
  EXPECT_TRUE(ReadFile(NativePath(Patches(t) + "patch_1." + c.suffix)) == patch);
  EXPECT_FALSE(FileExists(Patches(t) + "download_1." + c.suffix));
  EXPECT_EQ(server.Requests().size(), 3u);  // the update check, the version file, the patch
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchLoopSuffix,
                         ::testing::Values(SuffixCase{"blank", "k l", 0, "k%20l"},
                                           SuffixCase{"hash", "k#l", 0, "k%23l"},
                                           SuffixCase{"percent", "k%l", 0, "k%25l"},
                                           SuffixCase{"high_byte", "k\xE4", 0, "k%E4"},
                                           SuffixCase{"plus_in_a_path", "k+l", 0, "k+l"},
                                           SuffixCase{"blank_verified", "k l", -1, "k%20l"},
                                           SuffixCase{"plus_in_a_query", "k+l", -1, "k%2Bl"},
                                           SuffixCase{"ampersand_in_a_query", "k&l", -1, "k%26l"}),
                         [](const auto& info) { return info.param.name; });

// Clicks Cancel at the first message processing of the run at which `when` holds.
void CancelWhen(TestPatcher& t, std::function<bool()> when) {
  auto clicked = std::make_shared<bool>(false);
  t.Ui().OnProcessMessages = [&t, when, clicked](int) {
    if (*clicked || !when()) return;
    *clicked = true;
    t.Window().btnCancel.Click();
  };
}

// While the body of the patch arrives: the pass has begun and the amount label is set.
bool DuringPatchTransfer(TestPatcher& t) {
  return CountPrefixed(t.MemoLines(), "Lade Patch: ") > 0 && !t.Window().Menge.Caption().empty();
}

class PatchLoopCancelDownload : public PatchLoop, public ::testing::WithParamInterface<int> {};

TEST_P(PatchLoopCancelDownload, EndsTheRunWithoutALine) {
  const int resume = GetParam();
  WriteArtFamily();
  const std::string patch = MakePatchFile(ArtRecord(0, 0, NoiseBytes(5000)));
  ServeVersion({{"Version", "1"}, {"EnableDownloadResume", std::to_string(resume)}});
  HttpReply reply;
  reply.body = patch;
  reply.slow_bytes = 500;
  reply.slow_interval_ms = 30;
  server.SetReply("srv/patch_1.kel", reply);
  TestPatcher t(RunConfig({{"DoNotStartClientAfterPatching", "0"}, {"Client", "client.sh"}}));
  WriteClientScript(game.Path() + "client.sh");
  CancelWhen(t, [&] { return DuringPatchTransfer(t); });
  t.Window().Run();

  std::vector<std::string> memo = StartLines("", "");
  memo.insert(memo.end(), {"1 neue Patches", "Lade Patch: 1", "Lade " + std::to_string(patch.size() / 1024) + " kb."});
  EXPECT_EQ(t.MemoLines(), memo);
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), memo);
  EXPECT_TRUE(t.Window().FCancelled);
  EXPECT_FALSE(t.Window().Visible());
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
  EXPECT_FALSE(Exists(Patches(t) + "patch_1.kel"));
  EXPECT_EQ(StoredValue(t, "Version"), "");
  EXPECT_FALSE(Exists(game.Path() + "login.cfg"));  // no client start
  if (resume) {
    std::string part = ReadFile(Patches(t) + "download_1.kel");
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), patch.size());
    EXPECT_EQ(part, patch.substr(0, part.size()));
  } else {
    EXPECT_FALSE(Exists(Patches(t) + "download_1.kel"));
  }
}

INSTANTIATE_TEST_SUITE_P(Resume, PatchLoopCancelDownload, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "kept" : "deleted"; });

TEST_F(PatchLoop, CancelDuringAVerifiedDownloadGivesUpAtOnce) {
  WriteArtFamily();
  const std::string patch = MakePatchFile(ArtRecord(0, 0, NoiseBytes(5000)));
  ServeVersion({{"Version", "1"}, {"Auth", "-1"}});
  server.SetHandler("srv/patcher.php", [&](const HttpRequestRecord&) {
    HttpReply reply;
    reply.body = patch;
    reply.slow_bytes = 500;
    reply.slow_interval_ms = 30;
    reply.headers.emplace_back("patch_verification", Md5Hex(patch));
    return reply;
  });
  TestPatcher t(RunConfig());
  CancelWhen(t, [&] { return DuringPatchTransfer(t); });
  t.Window().Run();

  EXPECT_EQ(server.RequestsFor("srv/patcher.php").size(), 1u);
  EXPECT_EQ(t.MemoLines().back(), DefectLine(1));
  EXPECT_FALSE(t.Window().Visible());
  EXPECT_FALSE(Exists(Patches(t) + "download_1.kel"));
  EXPECT_FALSE(Exists(Patches(t) + "patch_1.kel"));
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
}

TEST_F(PatchLoop, CancelDuringAnInstallationGoesOnToTheEndOfTheRun) {
  WriteArtFamily();
  ServeVersion({{"Version", "3"}, {"Versionname", "Drei"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(ArtRecord(0, 0, "B")));
  server.SetFile("srv/patch_2.kel", MakePatchFile(ArtRecord(1, 0, "C") + ArtRecord(2, 0, "D")));
  server.SetFile("srv/patch_3.kel", MakePatchFile(ArtRecord(3, 0, "E")));
  TestPatcher t(RunConfig({{"DoNotStartClientAfterPatching", "0"}, {"Client", "client.sh"}, {"LoginString", "x"}}));
  WriteClientScript(game.Path() + "client.sh");
  // The first processing after the records of patch 2 began follows its first record.
  CancelWhen(t, [&] {
    return CountPrefixed(t.MemoLines(), "Lade Patch: ") == 2 && t.MemoLines().back() == "Installiere Patch";
  });
  t.Window().Run();

  // The first record of patch 2 ran to its end; the second never began.
  EXPECT_EQ(ArtIndex(), IndexEntryBytes(4, 1, 0) + IndexEntryBytes(5, 1, 0));
  EXPECT_EQ(ArtData(), "AAAABC");
  EXPECT_EQ(StoredValue(t, "Version"), "1");
  EXPECT_EQ(StoredValue(t, "Versionname"), "");
  EXPECT_TRUE(server.RequestsFor("srv/patch_3.kel").empty());
  EXPECT_EQ(t.LogLines().back(), "Patch unterbrochen");
  // The end of the run in full: the wait, "login.cfg" and the client start.
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
  EXPECT_EQ(t.MemoLines().back(), "Starte Client");
  EXPECT_EQ(ReadFile(game.Path() + "login.cfg"), "x\r\n");
  EXPECT_TRUE(WaitForFile(game.Path() + "marker.txt"));
  EXPECT_EQ(t.Window().FFileCache, nullptr);
}

TEST_F(PatchLoop, JumpForwardSkipsPatches) {
  WriteArtFamily();
  ServeVersion({{"Version", "4"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(JumpRecord(3) + ArtRecord(1, 0, "J")));
  server.SetFile("srv/patch_4.kel", MakePatchFile(ArtRecord(2, 0, "K")));
  TestPatcher t(RunConfig());
  std::vector<PassStart> passes;
  t.Ui().OnProcessMessages = [&](int) {
    if (CountPrefixed(t.MemoLines(), "Lade Patch: ") > passes.size())
      passes.push_back({t.Window().BalkenGesamt.Percent(), StoredValue(t, "Version"), {}});
  };
  t.Window().Run();

  std::vector<PassStart> expected = {{0, "", {}}, {75, "3", {}}};
  EXPECT_EQ(passes, expected);
  EXPECT_EQ(CountPrefixed(t.MemoLines(), "Lade Patch: "), 2u);
  EXPECT_EQ(CountLines(t.MemoLines(), "Lade Patch: 4"), 1u);
  EXPECT_TRUE(server.RequestsFor("srv/patch_2.kel").empty());
  EXPECT_TRUE(server.RequestsFor("srv/patch_3.kel").empty());
  // The record behind the jump is applied all the same.
  EXPECT_EQ(ArtData(), "AAAAJK");
  EXPECT_EQ(StoredValue(t, "Version"), "4");
  EXPECT_EQ(CountLines(t.LogLines(), "Springe zu Patch: 3"), 1u);
}

TEST_F(PatchLoop, JumpBeyondTheServerNumberEndsTheLoop) {
  WriteArtFamily();
  ServeVersion({{"Version", "2"}, {"Versionname", "Zwei"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(JumpRecord(15)));
  TestPatcher t(RunConfig());
  t.Window().Run();
  EXPECT_EQ(StoredValue(t, "Version"), "15");
  EXPECT_EQ(StoredValue(t, "Versionname"), "Zwei");
  EXPECT_TRUE(server.RequestsFor("srv/patch_2.kel").empty());
}

TEST_F(PatchLoop, JumpBackRepeatsUntilCancelled) {
  WriteArtFamily();
  ServeVersion({{"Version", "3"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(ArtRecord(1, 0, "B")));
  server.SetFile("srv/patch_2.kel", MakePatchFile(ArtRecord(2, 0, "X") + JumpRecord(1)));
  TestPatcher t(RunConfig());
  // Cancel after the art record of the third installation of patch 2: its jump is not
  // applied, so the loop ends with patch 2 not recorded.
  CancelWhen(t, [&] {
    return CountLines(t.MemoLines(), "Lade Patch: 2") == 3 && t.MemoLines().back() == "Installiere Patch";
  });
  t.Window().Run();

  EXPECT_EQ(CountLines(t.MemoLines(), "Lade Patch: 2"), 3u);
  EXPECT_EQ(CountLines(t.MemoLines(), "Lade Patch: 1"), 1u);
  EXPECT_EQ(server.RequestsFor("srv/patch_2.kel").size(), 1u);  // later passes use the cache
  EXPECT_TRUE(server.RequestsFor("srv/patch_3.kel").empty());
  EXPECT_EQ(ArtData(), "AAAABXXX");
  EXPECT_EQ(StoredValue(t, "Version"), "1");
  EXPECT_EQ(CountLines(t.LogLines(), "Springe zu Patch: 1"), 2u);
  EXPECT_EQ(t.MemoLines().back(), "Installiere Patch");
}

TEST_F(PatchLoop, InstallerFailureEndsTheRunWithTheGameFilesClosed) {
  WriteArtFamily();
  ServeVersion({{"Version", "2"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(ArtRecord(0, 0, "B")));
  // "gumpidx.mul" does not exist: the second record of patch 2 fails.
  server.SetFile("srv/patch_2.kel", MakePatchFile(ArtRecord(1, 0, "Y") + GumpRecord(0, "G")));
  TestPatcher t(RunConfig({{"SecToWaitAfterPatching", "3"}}));
  t.Window().Run();

  std::vector<std::string> memo = t.MemoLines();
  ASSERT_FALSE(memo.empty());
  EXPECT_NE(memo.back().find("gumpidx.mul"), std::string::npos) << memo.back();
  EXPECT_EQ(memo[memo.size() - 2], "Installiere Patch");
  EXPECT_EQ(waits, std::vector<uint32_t>{3000});
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), memo);
  EXPECT_TRUE(t.Window().Visible());
  EXPECT_EQ(StoredValue(t, "Version"), "1");
  // The cache is gone and every game file closed, with the bytes of the applied record on disk.
  EXPECT_EQ(t.Window().FFileCache, nullptr);
  EXPECT_EQ(OpenGameFiles(game.Path()), std::vector<std::string>{});
  EXPECT_EQ(ArtData(), "AAAABY");
  // A patch that failed on a game file is kept: the next run installs it from the cache.
  EXPECT_TRUE(Exists(Patches(t) + "patch_2.kel"));
}

struct DamageCase {
  std::string name;
  std::function<std::string(const std::string& records)> make;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class PatchLoopDamaged : public PatchLoop, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(PatchLoopDamaged, CachedPatchIsDeletedOnceTheFailureIsShown) {
  WriteArtFamily();
  ServeVersion({{"Version", "1"}});
  TestPatcher t(RunConfig());
  const std::string damaged = GetParam().make(ArtRecord(0, 0, NoiseBytes(3000)));
  WriteFile(Patches(t) + "patch_1.kel", damaged);
  bool present_at_the_wait = false;
  SetSleepHookForTests([&](uint32_t ms) {
    waits.push_back(ms);
    present_at_the_wait = Exists(Patches(t) + "patch_1.kel");
  });
  t.Window().Run();

  std::vector<std::string> memo = t.MemoLines();
  ASSERT_GE(memo.size(), 2u);
  EXPECT_EQ(memo[memo.size() - 2], "Entpacke Patch");
  EXPECT_FALSE(memo.back().empty());
  EXPECT_EQ(ReadLines(t.ProgramDir() + "patcher.log"), memo);
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
  EXPECT_TRUE(present_at_the_wait);
  EXPECT_FALSE(Exists(Patches(t) + "patch_1.kel"));
  EXPECT_TRUE(server.RequestsFor("srv/patch_1.kel").empty());
  EXPECT_EQ(ArtData(), "AAAA");
  EXPECT_EQ(StoredValue(t, "Version"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PatchLoopDamaged,
    ::testing::Values(DamageCase{"unknown_signature",
                                 [](const std::string& r) { return MakePatchFile(r, -1, "XXXX0001"); }},
                      DamageCase{"bzip2_data_error",
                                 [](const std::string& r) {
                                   std::string file = MakePatchFile(r);
                                   for (size_t i = 200; i < 260; ++i) file[i] = static_cast<char>(file[i] ^ 0x5A);
                                   return file;
                                 }},
                      DamageCase{"stream_cut_short",
                                 [](const std::string& r) {
                                   std::string bz = BzipCompress(r);
                                   return "BZIP0001" + bz.substr(0, bz.size() / 2) +
                                          Le32(static_cast<int32_t>(r.size()));
                                 }}),
    [](const auto& info) { return info.param.name; });

TEST_F(PatchLoop, TemporaryFileFailureKeepsTheCachedPatch) {
  WriteArtFamily();
  ServeVersion({{"Version", "1"}});
  TestPatcher t(RunConfig());
  const std::string patch = MakePatchFile(ArtRecord(0, 0, "B"));
  WriteFile(Patches(t) + "patch_1.kel", patch);
  ASSERT_TRUE(ForceDirectories(Patches(t) + "temp.kel"));  // the temporary file cannot be created
  t.Window().Run();

  EXPECT_FALSE(t.MemoLines().back().empty());
  EXPECT_EQ(ReadFile(Patches(t) + "patch_1.kel"), patch);
  EXPECT_EQ(StoredValue(t, "Version"), "");
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
}

struct CountCase {
  std::string name;
  std::string installed;
  std::string server_version;
  std::string count_line;  // empty: the up-to-date line follows instead
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class PatchLoopCounts : public PatchLoop, public ::testing::WithParamInterface<CountCase> {};

TEST_P(PatchLoopCounts, NoPassRuns) {
  const CountCase& c = GetParam();
  ServeVersion({{"Version", c.server_version}, {"Versionname", "Neu"}});
  TestPatcher t(RunConfig({{"Version", c.installed}, {"Versionname", "Alt"}}));
  t.Window().Run();

  std::vector<std::string> memo = StartLines("Alt", "Neu");
  memo.push_back(c.count_line.empty() ? "Lokale Version ist aktuell" : c.count_line);
  EXPECT_EQ(t.MemoLines(), memo);
  EXPECT_EQ(StoredValue(t, "Version"), c.installed);
  // Only a patching run stores the server's version name.
  EXPECT_EQ(StoredValue(t, "Versionname"), c.count_line.empty() ? "Alt" : "Neu");
  for (const auto& r : server.Requests()) EXPECT_EQ(r.path.find("patch_"), std::string::npos) << r.path;
  EXPECT_EQ(waits, std::vector<uint32_t>{5000});
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchLoopCounts,
                         ::testing::Values(CountCase{"negative", "12", "10", "-2 neue Patches"},
                                           CountCase{"zero", "7", "7", ""},
                                           CountCase{"missing_versions", "", "", ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kel::test
