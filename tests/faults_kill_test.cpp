// kill -9 of a patch run at the worst moments, then a rerun to the end: the game folder must
// read as after one clean run. The real kelhost (with libkelpatcher.so in a program folder of
// its own, under the test's X server) is killed during a download, during decompression, in
// the middle of each record kind and during a reindex; a headless run in a child process is
// killed at each rename of a reindex, which no outside timing can hit.
//
// A kill is placed by watching what the run leaves on disk (the download file, "log.txt"):
// the process is stopped, looked at, and either killed there or let go on for a moment.
// After the kill "config.xml" must be whole and name only whole patches; after the rerun
// every index entry names the same item bytes as after a clean run in another folder (bytes
// that no entry names and ".bak" files aside) and every other game file is equal byte for
// byte. A height change adds its delta again when its patch is repeated, so for it only the
// files' integrity and the tiles outside its rectangle are checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installer/index_rebuild.h"
#include "installer/power_arc.h"
#include "platform/clock.h"
#include "platform/program_folder.h"
#include "platform/ui/headless.h"
#include "run/config.h"
#include "run/patcher.h"
#include "support/display_lock.h"
#include "support/http_server.h"
#include "support/patch_builder.h"
#include "support/temp_dir.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

// Data -------------------------------------------------------------------------------------

uint32_t Next(uint32_t& seed) { return seed = seed * 1103515245u + 12345u; }

// Bytes of which about one in four is not zero: bzip2 packs them quickly, and every prefix
// of a file of them is a different file.
std::string Sparse(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  for (char& c : bytes) {
    if ((Next(seed) >> 24) < 64) c = static_cast<char>(Next(seed) >> 16 | 1);
  }
  return bytes;
}

std::string Noise(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(Next(seed) >> 23);
  return bytes;
}

int32_t GetInt(const std::string& bytes, size_t at) {
  int32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::string ArtRecord(int32_t entry, int32_t extra, const std::string& item) {
  return RecordHeader(entry * 12, static_cast<int32_t>(item.size()), extra, 2) + item;
}

std::string WholeFileRecord(const std::string& name, const std::string& content) {
  std::string field = name;
  field.resize(30, '\0');
  return RecordHeader(0, static_cast<int32_t>(content.size()), 0, 0) + field + content;
}

// A map of `blocks` blocks: headers and cells that differ from block to block.
std::string MapFile(int64_t blocks) {
  std::string map(static_cast<size_t>(blocks) * 196, '\0');
  for (int64_t b = 0; b < blocks; ++b) {
    char* block = &map[static_cast<size_t>(b) * 196];
    std::memcpy(block, Le32(static_cast<int32_t>(b)).data(), 4);
    for (int c = 0; c < 64; ++c) {
      const uint16_t tile = static_cast<uint16_t>((b * 7 + c) % 0x3FFF + 1);
      std::memcpy(block + 4 + c * 3, &tile, 2);
      block[4 + c * 3 + 2] = static_cast<char>(c % 20);
    }
  }
  return map;
}

// A kind 25 record of `blocks` block images, about a third of the cells set.
std::string MapImagesRecord(int64_t blocks, uint32_t seed) {
  std::string images(static_cast<size_t>(blocks) * 192, '\0');
  for (size_t cell = 0; cell < images.size(); cell += 3) {
    if ((Next(seed) >> 24) >= 85) continue;
    const uint16_t tile = static_cast<uint16_t>(Next(seed) >> 18 | 1);
    std::memcpy(&images[cell], &tile, 2);
    images[cell + 2] = static_cast<char>(Next(seed) >> 25);
  }
  return RecordHeader(0, static_cast<int32_t>(images.size()), 0, 25) + images;
}

constexpr size_t kTiledataSize = 428032 + 512 * 1188;
constexpr size_t kTiledataPayload = 16384 * 26 + 16384 * 37;

// A kind 7 record: every other entry set, the rest empty (left as the file has them).
std::string TiledataRecord(uint32_t seed) {
  std::string payload = Sparse(kTiledataPayload, seed);
  for (size_t j = 0; j < 16384; j += 2) std::memset(&payload[j * 26], 0, 7);
  for (size_t j = 0; j < 16384; j += 2) std::memset(&payload[16384 * 26 + j * 37], 0, 18);
  return RecordHeader(0, static_cast<int32_t>(payload.size()), 0, 7) + payload;
}

std::string RadarcolRecord(size_t colours, uint32_t seed) {
  return RecordHeader(0, static_cast<int32_t>(colours * 2), 0, 8) + Sparse(colours * 2, seed);
}

std::string AnimdataRecord(int32_t position, size_t length, uint32_t seed) {
  return RecordHeader(position, static_cast<int32_t>(length), 0, 26) + Noise(length, seed);
}

// An art family of `count` entries, a third of them dead (their bytes stay in art.mul).
Files BigArtFamily(int count) {
  std::string index, data;
  uint32_t seed = 77;
  for (int i = 0; i < count; ++i) {
    const int32_t length = static_cast<int32_t>(Next(seed) % 600 + 100);
    const int32_t offset = static_cast<int32_t>(data.size());
    data += Noise(static_cast<size_t>(length), static_cast<uint32_t>(i));
    index += i % 3 == 2 ? IndexEntryBytes(-1, -1, -1) : IndexEntryBytes(offset, length, i);
  }
  return {{"artidx.mul", index}, {"art.mul", data}};
}

// Height change payload (command code 7).
std::string HeightChangeRecord(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t map_height, int32_t delta) {
  std::string payload = Le32(x1) + Le32(y1) + Le32(x2) + Le32(y2);
  payload += '\0';  // map 0
  payload += Le16(map_height);
  payload += '\x01';  // terrain
  payload += '\x01';  // statics
  payload += Le32(delta);
  return RecordHeader(0, 25, 7, 10) + payload;
}

// Runs --------------------------------------------------------------------------------------

std::string ConfigText(const std::string& game, const std::string& servername) {
  return "<configuration>\r\n<config key=\"UOPath\" value=\"" + game + "\" />\r\n<config key=\"Servername\" value=\"" +
         servername +
         "\" />\r\n<config key=\"DoNotStartClientAfterPatching\" value=\"1\" />\r\n"
         "<config key=\"SecToWaitAfterPatching\" value=\"-1\" />\r\n"
         "<config key=\"ShowNotAlways\" value=\"0\" />\r\n</configuration>\r\n";
}

// One whole run on the headless backend in this process, in `program` (which holds its
// config.xml), as the entry would run it.
void RunHeadless(const std::string& program) {
  SetProgramFolderForTests(program);
  InitPowerArc();
  ui::UseHeadlessBackend();
  ui::Application().Reset();
  {
    TConfig config;
    Config = &config;
    config.LoadFromFile(program + "config.xml");
    {
      TPatcher patcher;
      Patcher = &patcher;
      patcher.Run();
    }
    Patcher = nullptr;
    Config = nullptr;
  }
  SetProgramFolderForTests("");
}

// "config.xml" as the store writes it: whole, every line a pair, the game folder in it.
void ExpectWholeConfig(const std::string& program, const std::string& game, const std::string& version) {
  const std::string text = ReadFile(program + "config.xml");
  ASSERT_FALSE(text.empty()) << "config.xml is empty";
  EXPECT_EQ(text.rfind("<configuration>\r\n", 0), 0u) << text;
  const std::string end = "</configuration>\r\n";
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.compare(text.size() - end.size(), end.size(), end), 0) << text;
  std::vector<std::string> lines = ReadLines(program + "config.xml");
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("<config key=\"", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("\" value=\""), std::string::npos) << lines[i];
  }
  TConfig stored;
  stored.LoadFromFile(program + "config.xml");
  EXPECT_EQ(stored.ReadString("UOPath"), game);
  EXPECT_EQ(stored.ReadString("Version"), version) << "Version must count whole patches only";
}

// Every index entry names the same item bytes in both folders.
void ExpectSameItems(const std::string& clean, const std::string& killed, const std::string& index_name,
                     const std::string& data_name) {
  SCOPED_TRACE(index_name);
  const std::string index_a = ReadFile(clean + index_name), data_a = ReadFile(clean + data_name);
  const std::string index_b = ReadFile(killed + index_name), data_b = ReadFile(killed + data_name);
  ASSERT_EQ(index_b.size(), index_a.size());
  ASSERT_EQ(index_b.size() % 12, 0u);
  int shown = 0;
  for (size_t at = 0; at < index_a.size() && shown < 5; at += 12) {
    const int32_t off_a = GetInt(index_a, at), len_a = GetInt(index_a, at + 4), extra_a = GetInt(index_a, at + 8);
    const int32_t off_b = GetInt(index_b, at), len_b = GetInt(index_b, at + 4), extra_b = GetInt(index_b, at + 8);
    const bool empty_a = off_a == -1 || len_a == -1, empty_b = off_b == -1 || len_b == -1;
    bool same = empty_a == empty_b;
    if (same && !empty_a) {
      same = len_a == len_b && extra_a == extra_b && off_b >= 0 &&
             static_cast<size_t>(off_b) + static_cast<size_t>(len_b) <= data_b.size() &&
             data_a.compare(static_cast<size_t>(off_a), static_cast<size_t>(len_a), data_b, static_cast<size_t>(off_b),
                            static_cast<size_t>(len_b)) == 0;
    }
    if (!same) {
      ++shown;
      ADD_FAILURE() << "entry " << at / 12 << ": clean {" << off_a << ", " << len_a << ", " << extra_a
                    << "}, after the kill {" << off_b << ", " << len_b << ", " << extra_b << "}";
    }
  }
}

void ExpectSameFile(const std::string& clean, const std::string& killed, const std::string& name) {
  const std::string a = ReadFile(clean + name), b = ReadFile(killed + name);
  if (a == b) return;
  size_t first = 0;
  while (first < a.size() && first < b.size() && a[first] == b[first]) ++first;
  ADD_FAILURE() << name << " differs from the clean run's: " << b.size() << " bytes against " << a.size()
                << ", first difference at byte " << first;
}

// The names in a folder, ".bak" backups left out.
std::vector<std::string> NamesWithoutBackups(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bak") != 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What the watched run has left so far.
struct Progress {
  std::vector<std::string> log;  // "log.txt"
  std::string program;           // the program folder
  std::string patches;           // its "patches" folder
  std::string game;              // the game folder

  size_t Count(const std::string& line) const { return static_cast<size_t>(std::count(log.begin(), log.end(), line)); }
  std::string Last() const { return log.empty() ? "" : log.back(); }
  bool LastStartsWith(const std::string& prefix) const { return Last().rfind(prefix, 0) == 0; }
  // A step has begun (its last line that starts with `begin`) and not ended (no `end` line
  // after it), whatever other lines came in between.
  bool Within(const std::string& begin, const std::string& end) const {
    for (size_t i = log.size(); i > 0; --i) {
      if (log[i - 1] == end) return false;
      if (log[i - 1].rfind(begin, 0) == 0) return true;
    }
    return false;
  }
  // The second patch is being installed (its records are applied after "Installiere").
  bool InSecondPatch() const { return Count("Beginne Patch") == 2 && Count("Patch fertig") == 1; }
  bool SecondPatchDone() const { return Count("Patch fertig") >= 2; }
  int64_t Size(const std::string& name) const {
    struct stat st;
    return ::stat((patches + name).c_str(), &st) == 0 ? st.st_size : -1;
  }
};

Progress Look(const std::string& program, const std::string& game) {
  return Progress{ReadLines(program + "log.txt"), program, program + "patches/", game};
}

using Condition = std::function<bool(const Progress&)>;

// What a case sets up and where it kills.
struct Scenario {
  Files game;              // the game folder before the first run
  std::string patch;       // patch 2 (patch 1 rewrites art entry 0)
  bool slow = false;       // patch 2 is sent slowly to the run that is killed
  Condition near;          // polled while the run goes on; then the run is stepped
  Condition at;            // looked at while the run is stopped: kill when it holds
  // Let the run go on for a moment of up to 2 ms before the kill, so that the kill may land
  // inside a write; an attempt counts only when the kill left `left` (when given).
  bool inside_a_write = false;
  Condition left;
  std::string version_after_kill = "1";  // what config.xml must hold after the kill
  std::function<void(const std::string& program)> after_kill;  // looks at what the kill left
  std::vector<std::string> files;  // compared byte for byte (the art family entry by entry)
};

const std::string kPatchOneItem = "patch one";

class KelhostKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NeedsDisplay()) {
      if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test runs the suite under xvfb-run)";
      display_ = std::make_unique<DisplayLock>();
    }
    setenv("KELPATCHER_UPDATE_URL", (server.BaseUrl() + "upd/").c_str(), 1);
    server.SetFile("upd/patcherversion.kel", "[KEL]\r\nPatcherVersion=39\r\n");
    server.SetFile("srv/version.kel", "[KEL]\r\nVersion=2\r\nVersionname=Zwei\r\nEnableDownloadResume=1\r\n");
    server.SetFile("srv/patch_1.kel", MakePatchFile(ArtRecord(0, 1, kPatchOneItem)));
    SetSleepHookForTests([](uint32_t) {});
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
      child_ = -1;
    }
    SetSleepHookForTests(nullptr);
    unsetenv("KELPATCHER_UPDATE_URL");
  }

  virtual bool NeedsDisplay() const { return true; }

  struct Install {
    TempDir program, game;
  };

  void Prepare(const Install& install, const Scenario& s) {
    for (const auto& [name, bytes] : s.game) WriteFile(install.game.Path() + name, bytes);
    WriteFile(install.program.Path() + "config.xml", ConfigText(install.game.Path(), server.BaseUrl() + "srv/"));
  }

  pid_t StartKelhost(const Install& install) {
    for (const char* file : {"kelhost", "libkelpatcher.so"}) {
      if (!Exists(install.program.Path() + file)) {
        fs::copy_file(std::string(KEL_BUILD_DIR) + "/bin/" + file, install.program.Path() + file);
      }
    }
    const std::string exe = install.program.Path() + "kelhost";
    const pid_t pid = ::fork();
    if (pid == 0) {
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // Waits for the run to end by itself; false (and the run killed) after `seconds`.
  bool WaitForEnd(pid_t pid, int seconds, int& status) {
    for (int i = 0; i < seconds * 100; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }

  // Lets the run go until `near`, then steps it in short slices, stopped in between, until
  // `at` holds while it is stopped: then it is killed. False when the run got past the
  // moment (or ended) first; it is killed then too.
  bool KillAt(pid_t pid, const std::string& program, const std::string& game, const Scenario& s, std::string& where) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (!s.near(Look(program, game))) {
      if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) return Missed(pid);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (int slice = 0; std::chrono::steady_clock::now() < deadline; ++slice) {
      ::kill(pid, SIGSTOP);
      if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return Missed(pid, false);
      const Progress p = Look(program, game);
      if (s.at(p)) {
        where = p.Last();
        if (s.inside_a_write) {
          ::kill(pid, SIGCONT);
          std::this_thread::sleep_for(std::chrono::microseconds(100 + (slice * 7919) % 1900));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      if (p.SecondPatchDone()) return Missed(pid);
      ::kill(pid, SIGCONT);
      std::this_thread::sleep_for(std::chrono::microseconds(150 + 50 * (slice % 7)));
    }
    return Missed(pid);
  }
  static bool Missed(pid_t pid, bool running = true) {
    if (running) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return false;
  }

  // The whole case: a clean run for reference, a run killed where the scenario says, the
  // checks of what the kill left, a rerun to the end, and the comparison.
  void KillAndRerun(const Scenario& s, const std::function<void(const Install& clean, const Install& killed)>& compare =
                                           nullptr) {
    Install clean;
    Prepare(clean, s);
    server.SetFile("srv/patch_2.kel", s.patch);
    RunHeadless(clean.program.Path());
    ASSERT_EQ(ReadLines(clean.program.Path() + "patcher.log").back(), "") << "the clean run did not finish";

    std::unique_ptr<Install> killed;
    std::string where;
    bool hit = false;
    const int attempts = s.left ? 10 : 3;
    for (int attempt = 0; attempt < attempts && !hit; ++attempt) {
      killed = std::make_unique<Install>();
      Prepare(*killed, s);
      if (s.slow) {
        HttpReply slow;
        slow.body = s.patch;
        slow.slow_bytes = 8192;
        slow.slow_interval_ms = 10;
        server.SetReply("srv/patch_2.kel", slow);
      }
      child_ = StartKelhost(*killed);
      ASSERT_GT(child_, 0);
      hit = KillAt(child_, killed->program.Path(), killed->game.Path(), s, where);
      child_ = -1;
      // The state that `left` asks for depends on where inside a write the kill lands; the
      // last attempt takes a kill at the moment without it (the disk tests make that state
      // for certain), so that the test does not hang on the machine's timing.
      if (hit && s.left && attempt + 1 < attempts && !s.left(Look(killed->program.Path(), killed->game.Path())))
        hit = false;
    }
    ASSERT_TRUE(hit) << "no attempt stopped the run at the moment of the kill";
    SCOPED_TRACE("killed after the log line \"" + where + "\"");
    RecordProperty("killed_after", where);
    const std::string program = killed->program.Path(), game = killed->game.Path();
    ExpectWholeConfig(program, game, s.version_after_kill);
    if (s.after_kill) s.after_kill(program);

    server.SetFile("srv/patch_2.kel", s.patch);
    server.ClearRequests();
    child_ = StartKelhost(*killed);
    int status = 0;
    ASSERT_TRUE(WaitForEnd(child_, 120, status)) << "the rerun did not end";
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::vector<std::string> memo = ReadLines(program + "patcher.log");
    ASSERT_FALSE(memo.empty());
    EXPECT_EQ(memo.back(), "") << "the rerun did not finish; its last lines: "
                               << (memo.size() >= 2 ? memo[memo.size() - 2] : memo.back());
    ExpectWholeConfig(program, game, "2");
    EXPECT_FALSE(Exists(program + "patches/temp.kel"));
    EXPECT_FALSE(Exists(program + "patches/download_2.kel"));
    EXPECT_TRUE(ReadFile(program + "patches/patch_2.kel") == s.patch);

    EXPECT_EQ(NamesWithoutBackups(game), NamesWithoutBackups(clean.game.Path()));
    ExpectSameItems(clean.game.Path(), game, "artidx.mul", "art.mul");
    for (const std::string& name : s.files) ExpectSameFile(clean.game.Path(), game, name);
    ExpectSameFile(clean.game.Path(), game, "login.cfg");
    if (compare) compare(clean, *killed);
  }

  Files BaseGame() const { return {{"artidx.mul", IndexEntryBytes(0, 4, 0)}, {"art.mul", "AAAA"}}; }

  HttpServer server;
  pid_t child_ = -1;
  std::unique_ptr<DisplayLock> display_;  // kelhost's windows share the X server with other tests
};

TEST_F(KelhostKill, DuringTheDownloadTheRerunContinuesIt) {
  Scenario s;
  s.game = BaseGame();
  std::string records;
  for (int i = 0; i < 40; ++i) records += ArtRecord(1 + i, i, Noise(5000, static_cast<uint32_t>(i)));
  s.patch = MakePatchFile(records);
  s.slow = true;
  const int64_t full = static_cast<int64_t>(s.patch.size());
  s.near = [](const Progress& p) { return p.Size("download_2.kel") >= 65536; };
  s.at = [full](const Progress& p) { return p.Size("patch_2.kel") < 0 && p.Size("download_2.kel") < full; };
  std::string kept;
  s.after_kill = [&](const std::string& program) {
    kept = ReadFile(program + "patches/download_2.kel");
    EXPECT_TRUE(s.patch.compare(0, kept.size(), kept) == 0) << "the download file is no prefix of the patch";
  };
  KillAndRerun(s);
  // The rerun asked only for what the killed run had written.
  auto requests = server.RequestsFor("srv/patch_2.kel");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
}

// While config.xml is being replaced after the first patch: the store writes a new file
// beside it and renames it, so the kill leaves the old file whole, without the first
// patch's number, and the rerun installs both patches.
TEST_F(KelhostKill, WhileTheConfigurationIsWritten) {
  Scenario s;
  s.game = BaseGame();
  s.patch = MakePatchFile(ArtRecord(1, 2, "patch two"));
  s.near = [](const Progress& p) { return p.Count("Patch fertig") == 1; };
  s.at = [](const Progress& p) {
    struct stat st;
    return ::stat((p.program + "config.xml.tmp").c_str(), &st) == 0;
  };
  s.version_after_kill = "";
  KillAndRerun(s);
}

TEST_F(KelhostKill, DuringDecompression) {
  Scenario s;
  s.game = BaseGame();
  s.patch = MakePatchFile(ArtRecord(1, 1, Noise(4 << 20, 3)));
  s.near = [](const Progress& p) { return p.Count("Beginne entpacken") == 2; };
  s.at = [](const Progress& p) {
    return p.Count("Beginne entpacken") == 2 && p.Count("Entpacken beendet") == 1 && p.Size("temp.kel") > 0;
  };
  KillAndRerun(s);
}

TEST_F(KelhostKill, InTheMiddleOfIndexFamilyItems) {
  Scenario s;
  s.game = BaseGame();
  std::string records;
  for (int i = 0; i < 40; ++i) records += ArtRecord(1 + (i * 7) % 40, i, Sparse(200 * 1024, static_cast<uint32_t>(i)));
  s.patch = MakePatchFile(records);
  s.near = [](const Progress& p) { return p.InSecondPatch() && p.Count("Art Fertig") >= 15; };
  s.at = [](const Progress& p) { return p.InSecondPatch() && p.LastStartsWith("Patche Art. Index: "); };
  KillAndRerun(s);
}

TEST_F(KelhostKill, InTheMiddleOfAMapRecordMergingBlocks) {
  Scenario s;
  s.game = BaseGame();
  s.game.emplace_back("map0.mul", MapFile(48000));
  s.patch = MakePatchFile(MapImagesRecord(40000, 5));
  s.near = [](const Progress& p) { return p.InSecondPatch(); };
  s.at = [](const Progress& p) { return p.InSecondPatch() && p.Last() == "Patche Map"; };
  s.files = {"map0.mul"};
  KillAndRerun(s);
}

TEST_F(KelhostKill, InTheMiddleOfAMapRecordThatGrowsTheMap) {
  Scenario s;
  s.game = BaseGame();
  s.game.emplace_back("map0.mul", MapFile(4000));
  s.patch = MakePatchFile(MapImagesRecord(40000, 6));
  s.near = [](const Progress& p) { return p.InSecondPatch(); };
  s.at = [](const Progress& p) { return p.InSecondPatch() && p.Last() == "Patche Map"; };
  s.inside_a_write = true;
  s.left = [](const Progress& p) {
    struct stat st;
    return ::stat((p.game + "map0.mul").c_str(), &st) == 0 && st.st_size % 196 != 0;
  };
  s.files = {"map0.mul"};
  KillAndRerun(s);
}

TEST_F(KelhostKill, InTheMiddleOfTiledataWithRadarColoursAndAnimationData) {
  Scenario s;
  s.game = BaseGame();
  s.game.emplace_back("tiledata.mul", Sparse(kTiledataSize, 8));
  s.game.emplace_back("radarcol.mul", Sparse(0x10000 * 2, 9));
  s.game.emplace_back("animdata.mul", Sparse(200000, 10));
  s.patch = MakePatchFile(RadarcolRecord(0x8000, 11) + AnimdataRecord(1000, 50000, 12) + TiledataRecord(13) +
                          TiledataRecord(14) + TiledataRecord(15) + RadarcolRecord(0x10000, 16) +
                          AnimdataRecord(150000, 50000, 17));
  s.near = [](const Progress& p) { return p.InSecondPatch() && p.Count("Radarcol Fertig") >= 1; };
  s.at = [](const Progress& p) {
    return p.InSecondPatch() && p.Count("Tiledata Fertig") >= 1 &&
           (p.Last() == "Patche Landtiles" || p.Last() == "Patche Statictiles");
  };
  s.files = {"tiledata.mul", "radarcol.mul", "animdata.mul"};
  KillAndRerun(s);
}

TEST_F(KelhostKill, InTheMiddleOfWholeFileRecords) {
  Scenario s;
  s.game = BaseGame();
  s.game.emplace_back("verdata.mul", "old verdata");
  s.patch = MakePatchFile(WholeFileRecord("verdata.mul", Sparse(3 << 20, 20)) +
                          WholeFileRecord("multi.mul", Sparse(3 << 20, 21)) +
                          WholeFileRecord("speech.mul", Sparse(3 << 20, 22)));
  s.near = [](const Progress& p) { return p.InSecondPatch(); };
  s.at = [](const Progress& p) {
    return p.InSecondPatch() &&
           (p.Last() == "Erstelle MemoryStream" || p.LastStartsWith("Speichere MemoryStream nach "));
  };
  s.files = {"verdata.mul", "multi.mul", "speech.mul"};
  KillAndRerun(s);
}

TEST_F(KelhostKill, DuringAReindexOfALargeFamily) {
  Scenario s;
  s.game = BigArtFamily(20000);
  s.patch = MakePatchFile(ArtRecord(5, 50, Noise(3000, 30)) + RecordHeader(0, 0, 1, 10) +
                          ArtRecord(7, 70, Noise(2000, 31)));
  s.near = [](const Progress& p) { return p.InSecondPatch() && p.Count("Bereite Reindizieren vor") == 1; };
  s.at = [](const Progress& p) { return p.InSecondPatch() && p.Last() == "Starte Reindizierungsvorgang"; };
  KillAndRerun(s);
}

// The map and statics of a 256 x 512 map; the height change covers x 8..135, y 16..143.
constexpr int kMapWidth = 256, kMapHeight = 512;
constexpr int kX1 = 8, kY1 = 16, kX2 = 135, kY2 = 143;
constexpr int kBlocks = (kMapWidth / 8) * (kMapHeight / 8);

bool InRectangle(int x, int y) { return x >= kX1 && x <= kX2 && y >= kY1 && y <= kY2; }

// Three statics per block at local tiles that differ from block to block.
Files StaticsFiles() {
  std::string index, statics;
  for (int b = 0; b < kBlocks; ++b) {
    index += IndexEntryBytes(static_cast<int32_t>(statics.size()), 21, 0);
    for (int k = 0; k < 3; ++k) {
      statics += Le16(static_cast<uint16_t>(b + k + 1));
      statics += static_cast<char>((b + k * 3) % 8);
      statics += static_cast<char>((b * 5 + k) % 8);
      statics += static_cast<char>(k * 10);
      statics += Le16(static_cast<uint16_t>(k));
    }
  }
  return {{"staidx0.mul", index}, {"statics0.mul", statics}};
}

// After the rerun every tile of the rectangle holds its old height plus the delta once or
// twice (the tiles that the killed run had done get it again), and nothing else changed.
void ExpectHeightsIntact(const std::string& before_map, const std::string& before_statics, const std::string& game) {
  const std::string map = ReadFile(game + "map0.mul");
  const std::string statics = ReadFile(game + "statics0.mul");
  ASSERT_EQ(map.size(), before_map.size());
  ASSERT_EQ(statics.size(), before_statics.size());
  int wrong = 0, twice = 0;
  for (int x = 0; x < kMapWidth && wrong < 5; ++x) {
    for (int y = 0; y < kMapHeight && wrong < 5; ++y) {
      const size_t block = static_cast<size_t>((x / 8) * (kMapHeight / 8) + y / 8);
      const size_t cell = block * 196 + 4 + static_cast<size_t>((y % 8) * 8 + x % 8) * 3;
      const bool same_tile = map.compare(cell, 2, before_map, cell, 2) == 0;
      const int8_t dz = static_cast<int8_t>(map[cell + 2] - before_map[cell + 2]);
      const bool ok = same_tile && (InRectangle(x, y) ? dz == 1 || dz == 2 : dz == 0);
      twice += dz == 2;
      if (!ok) {
        ADD_FAILURE() << "tile " << x << "," << y << ": height changed by " << int(dz);
        ++wrong;
      }
    }
  }
  ::testing::Test::RecordProperty("tiles_changed_twice", twice);
  for (int b = 0; b < kBlocks; ++b) {
    EXPECT_EQ(map.compare(static_cast<size_t>(b) * 196, 4, before_map, static_cast<size_t>(b) * 196, 4), 0)
        << "header of block " << b;
  }
  for (size_t at = 0; at < statics.size() && wrong < 10; at += 7) {
    const int b = static_cast<int>(at / 21);
    const int x = b / (kMapHeight / 8) * 8 + static_cast<uint8_t>(before_statics[at + 2]);
    const int y = b % (kMapHeight / 8) * 8 + static_cast<uint8_t>(before_statics[at + 3]);
    const int8_t dz = static_cast<int8_t>(statics[at + 4] - before_statics[at + 4]);
    const bool rest_same = statics.compare(at, 4, before_statics, at, 4) == 0 &&
                           statics.compare(at + 5, 2, before_statics, at + 5, 2) == 0;
    const bool ok = rest_same && (InRectangle(x, y) ? dz == 1 || dz == 2 : dz == 0);
    if (!ok) {
      ADD_FAILURE() << "static at byte " << at << " (tile " << x << "," << y << "): height changed by " << int(dz);
      ++wrong;
    }
  }
}

TEST_F(KelhostKill, InTheMiddleOfAHeightChange) {
  Scenario s;
  s.game = BaseGame();
  const std::string map = MapFile(kBlocks);
  const Files statics = StaticsFiles();
  s.game.emplace_back("map0.mul", map);
  s.game.insert(s.game.end(), statics.begin(), statics.end());
  s.patch = MakePatchFile(HeightChangeRecord(kX1, kY1, kX2, kY2, kMapHeight, 1));
  s.near = [](const Progress& p) { return p.InSecondPatch(); };
  // Inside the loop over the tiles: some of them are on the disk already.
  s.at = [&map](const Progress& p) {
    return p.InSecondPatch() && p.Within("CH: ", "Fertig") && ReadFile(p.game + "map0.mul") != map;
  };
  s.files = {"staidx0.mul"};
  KillAndRerun(s, [&](const Install&, const Install& killed) {
    ExpectHeightsIntact(map, statics[1].second, killed.game.Path());
  });
}

// Kills at the renames of a reindex ------------------------------------------------------------

const char* g_kill_step = nullptr;
void KillAtStep(const char* step) {
  if (g_kill_step && std::strcmp(step, g_kill_step) == 0) ::raise(SIGKILL);
}

class ReindexRenameKill : public KelhostKill, public ::testing::WithParamInterface<const char*> {
 protected:
  bool NeedsDisplay() const override { return false; }  // headless, in a child process
};

// A patch that writes art items before and after a reindex of art, killed just before one
// of the reindex's renames; the rerun installs the whole patch again.
TEST_P(ReindexRenameKill, TheRerunFinishesThePatch) {
  Scenario s;
  s.game = BigArtFamily(3000);
  s.patch = MakePatchFile(ArtRecord(5, 50, Noise(3000, 30)) + RecordHeader(0, 0, 1, 10) +
                          ArtRecord(7, 70, Noise(2000, 31)));
  server.SetFile("srv/patch_2.kel", s.patch);
  Install clean, killed;
  Prepare(clean, s);
  RunHeadless(clean.program.Path());
  ASSERT_EQ(ReadLines(clean.program.Path() + "patcher.log").back(), "");

  Prepare(killed, s);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_kill_step = GetParam();
    SetRebuildStepHookForTests(KillAtStep);
    RunHeadless(killed.program.Path());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run was not killed at " << GetParam();
  ExpectWholeConfig(killed.program.Path(), killed.game.Path(), "1");

  RunHeadless(killed.program.Path());
  const std::vector<std::string> memo = ReadLines(killed.program.Path() + "patcher.log");
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.back(), "") << "the rerun ended with: " << memo.back();
  ExpectWholeConfig(killed.program.Path(), killed.game.Path(), "2");
  EXPECT_EQ(NamesWithoutBackups(killed.game.Path()), NamesWithoutBackups(clean.game.Path()));
  ExpectSameItems(clean.game.Path(), killed.game.Path(), "artidx.mul", "art.mul");
}

INSTANTIATE_TEST_SUITE_P(Steps, ReindexRenameKill,
                         ::testing::Values("commit", "index to backup", "data to backup", "data into place",
                                           "index into place"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace kel::test
