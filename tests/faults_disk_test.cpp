// Faults of the disk under a patch run: a game folder on a small file system that fills up,
// the "patches" folder on a full one, read-only game files and folders, and a data file that
// another process holds locked. Each case checks the message that ends the run (the last
// line of the message list and of "patcher.log") and what is on disk afterwards, and where
// the fault can go away, that the next run finishes the patch.
//
// The file systems are tmpfs mounts (the suite runs as root); without the right to mount, a
// case is skipped with the reason. Every mount is undone in TearDown, also after a failure.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/patch_run.h"

namespace kel::test {
namespace {

const std::string kNotEnoughSpace = "Nicht genug Festplattenspeicher vorhanden";

std::string Strip(const std::string& path) {
  return path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

// The index entries of an index file and whether each names bytes inside its data file.
void ExpectEntriesInsideData(const std::string& index, const std::string& data) {
  ASSERT_EQ(index.size() % 12, 0u) << "index of " << index.size() << " bytes";
  for (size_t at = 0; at < index.size(); at += 12) {
    int32_t offset, length;
    std::memcpy(&offset, index.data() + at, 4);
    std::memcpy(&length, index.data() + at + 4, 4);
    if (offset == -1 || length == -1) continue;
    EXPECT_LE(static_cast<int64_t>(offset) + length, static_cast<int64_t>(data.size()))
        << "entry " << at / 12 << " names bytes that art.mul does not hold";
  }
}

class DiskFault : public PatchRun {
 protected:
  void TearDown() override {
    if (locker_ > 0) {
      ::kill(locker_, SIGKILL);
      ::waitpid(locker_, nullptr, 0);
    }
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (::umount2(it->c_str(), 0) != 0) ::umount2(it->c_str(), MNT_DETACH);
    }
    mounts_.clear();
    t_.reset();  // its folders are removed only once nothing is mounted in them
    PatchRun::TearDown();
  }

  // A tmpfs of `size` (mount's size option, e.g. "256k") on folder; false (and the test
  // skipped) when mounting is not permitted here.
  bool MountTmpfs(const std::string& folder, const std::string& size) {
    const std::string target = Strip(folder);
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      skip_reason_ = "cannot mount a tmpfs on " + target + ": " + std::strerror(errno);
      return false;
    }
    mounts_.push_back(target);
    return true;
  }
  bool Remount(const std::string& folder, unsigned long flags, const std::string& options = "") {
    const std::string target = Strip(folder);
    return ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | flags, options.empty() ? nullptr : options.c_str()) == 0;
  }
  // The file, bound over itself read-only: it can be read but not opened for writing.
  bool BindReadOnly(const std::string& file) {
    if (::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      skip_reason_ = "cannot bind " + file + ": " + std::strerror(errno);
      return false;
    }
    mounts_.push_back(file);
    return ::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }

  // A child process that holds an exclusive flock on the file until TearDown ends it.
  void LockInAnotherProcess(const std::string& file) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    locker_ = ::fork();
    ASSERT_GE(locker_, 0);
    if (locker_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(file.c_str(), O_RDONLY);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, '1') << "the child could not lock " << file;
  }
  void ReleaseLock() {
    ::kill(locker_, SIGKILL);
    ::waitpid(locker_, nullptr, 0);
    locker_ = -1;
  }

  void WriteArtFamily() {
    WriteFile(game.Path() + "artidx.mul", IndexEntryBytes(0, 4, 0));
    WriteFile(game.Path() + "art.mul", "AAAA");
  }
  std::string Game(const std::string& name) const { return ReadFile(game.Path() + name); }

  TestPatcher& NewRun() {
    t_.reset();
    t_ = std::make_unique<TestPatcher>(RunConfig());
    return *t_;
  }

  // The run ended on a failure with `message` as its last line, nothing recorded.
  void ExpectFailure(const std::string& message) {
    const std::vector<std::string> memo = t_->MemoLines();
    ASSERT_FALSE(memo.empty());
    EXPECT_EQ(memo.back(), message);
    EXPECT_EQ(ReadLines(t_->ProgramDir() + "patcher.log"), memo);
    EXPECT_EQ(StoredValue(*t_, "Version"), "");
    EXPECT_EQ(StoredValue(*t_, "Versionname"), "");
    EXPECT_EQ(CountLines(memo, "Patch installiert"), 0u);
    EXPECT_EQ(t_->Window().FFileCache, nullptr);  // the game files were closed
    EXPECT_FALSE(Exists(game.Path() + "login.cfg"));
  }
  // Gives the game folder room, then runs again in a new program folder that holds the
  // patch the failed run downloaded (the cache of a player's next run).
  void RerunWithRoom() {
    ASSERT_TRUE(Remount(game.Path(), 0, "size=4m")) << std::strerror(errno);
    const std::string cached = ReadFile(Patches(*t_) + "patch_1.kel");
    t_.reset();
    NewRun();
    WriteFile(Patches(*t_) + "patch_1.kel", cached);
    t_->Window().Run();
  }
  void ExpectInstalled() {
    EXPECT_EQ(t_->MemoLines().back(), "");
    EXPECT_EQ(CountLines(t_->MemoLines(), "Patch installiert"), 1u);
    EXPECT_EQ(StoredValue(*t_, "Version"), "1");
  }

  std::unique_ptr<TestPatcher> t_;
  std::vector<std::string> mounts_;
  std::string skip_reason_;
  pid_t locker_ = -1;
};

#define MOUNT_OR_SKIP(call)                      \
  do {                                           \
    if (!(call)) GTEST_SKIP() << skip_reason_;   \
  } while (0)

// A kind 25 record of `blocks` block images whose every cell is set.
std::string MapRecord(int blocks) {
  std::string images(static_cast<size_t>(blocks) * 192, '\0');
  for (size_t i = 0; i < images.size(); i += 3) images[i] = 0x11;
  return RecordHeader(0, blocks * 192, 0, 25) + images;
}

// Three art items of 100 KB each, entries 1 to 3.
std::vector<std::string> ThreeItems() {
  std::vector<std::string> items;
  for (int i = 0; i < 3; ++i) items.push_back(NoiseBytes(100 * 1024, 11 + i));
  return items;
}
std::string ThreeItemPatch(const std::vector<std::string>& items) {
  std::string records;
  for (int i = 0; i < 3; ++i) records += ArtRecord(1 + i, i, items[i]);
  return MakePatchFile(records);
}

// The game folder on 256 KB; the three items do not fit. The run ends with "Disk full"; the
// cached patch stays, and the item whose bytes did not fit is not named by its index entry:
// every entry names bytes that art.mul holds, so the family stays readable (and a reindex
// accepts it). Once the file system has room the next run installs the patch.
TEST_F(DiskFault, FullGameFolderEndsWithDiskFullAndTheNextRunFinishes) {
  MOUNT_OR_SKIP(MountTmpfs(game.Path(), "256k"));
  WriteArtFamily();
  const std::vector<std::string> items = ThreeItems();
  const std::string patch = ThreeItemPatch(items);
  ServeVersion({{"Version", "1"}, {"Versionname", "Eins"}});
  server.SetFile("srv/patch_1.kel", patch);

  NewRun().Window().Run();
  ExpectFailure("Disk full");
  EXPECT_EQ(t_->MemoLines()[t_->MemoLines().size() - 2], "Installiere Patch");
  EXPECT_TRUE(ReadFile(Patches(*t_) + "patch_1.kel") == patch) << "the downloaded patch was not kept";
  EXPECT_EQ(Game("artidx.mul").substr(0, 12), IndexEntryBytes(0, 4, 0));
  EXPECT_EQ(Game("art.mul").substr(0, 4), "AAAA");
  ExpectEntriesInsideData(Game("artidx.mul"), Game("art.mul"));

  server.ClearRequests();
  ASSERT_NO_FATAL_FAILURE(RerunWithRoom());
  ExpectInstalled();
  EXPECT_TRUE(server.RequestsFor("srv/patch_1.kel").empty());
  const std::string index = Game("artidx.mul"), data = Game("art.mul");
  ASSERT_EQ(index.size(), 48u);
  for (int i = 0; i < 3; ++i) {
    int32_t offset, length;
    std::memcpy(&offset, index.data() + 12 * (i + 1), 4);
    std::memcpy(&length, index.data() + 12 * (i + 1) + 4, 4);
    ASSERT_EQ(length, 100 * 1024);
    EXPECT_TRUE(data.compare(static_cast<size_t>(offset), static_cast<size_t>(length), items[i]) == 0)
        << "entry " << i + 1 << " names other bytes";
  }
}

// A whole-file record larger than the free space ends with "Disk full" and keeps the old
// file's contents: the new one is written beside it and takes its name only when complete.
// Once there is room the next run writes the file.
TEST_F(DiskFault, WholeFileLargerThanTheFreeSpaceLeavesTheOldFileUntilTheNextRun) {
  MOUNT_OR_SKIP(MountTmpfs(game.Path(), "256k"));
  WriteFile(game.Path() + "verdata.mul", "old contents");
  const std::string content = NoiseBytes(400 * 1024, 5);
  ServeVersion({{"Version", "1"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(WholeFileRecord("verdata.mul", content)));
  NewRun().Window().Run();
  ExpectFailure("Disk full");
  EXPECT_TRUE(Game("verdata.mul") == "old contents")
      << "verdata.mul holds " << Game("verdata.mul").size() << " bytes of a file not written whole";

  ASSERT_NO_FATAL_FAILURE(RerunWithRoom());
  ExpectInstalled();
  EXPECT_TRUE(Game("verdata.mul") == content);
}

// A kind 25 record that grows map0.mul past the free space: "Disk full" in the middle of
// the appended blocks. Once there is room, the next run installs the patch and the map is
// what the record makes of it.
TEST_F(DiskFault, MapGrowingPastTheFreeSpaceIsInstalledByTheNextRun) {
  MOUNT_OR_SKIP(MountTmpfs(game.Path(), "512k"));
  std::string map(196 * 1000, '\0');
  for (size_t b = 0; b < 1000; ++b) map[b * 196] = static_cast<char>(b | 1);  // block headers
  WriteFile(game.Path() + "map0.mul", map);
  const std::string record = MapRecord(3000);  // every cell set
  ServeVersion({{"Version", "1"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(record));
  NewRun().Window().Run();
  ExpectFailure("Disk full");

  ASSERT_NO_FATAL_FAILURE(RerunWithRoom());
  ExpectInstalled();
  std::string expected;
  for (size_t b = 0; b < 3000; ++b) {
    expected += b < 1000 ? map.substr(b * 196, 4) : std::string(4, '\0');
    expected += record.substr(16 + b * 192, 192);
  }
  EXPECT_TRUE(Game("map0.mul") == expected) << "map0.mul holds " << Game("map0.mul").size() << " bytes";
}

// The "patches" folder on a small file system: a download that does not fit ends with the
// write error and leaves no patch file; a patch that fits but whose record stream does not
// ends with "Not enough free disk memory" before the temporary file is made.
TEST_F(DiskFault, FullPatchesFolderEndsTheRunBeforeAnyGameFileChanges) {
  WriteArtFamily();
  ServeVersion({{"Version", "1"}});
  const std::string big = MakePatchFile(ArtRecord(1, 0, NoiseBytes(300 * 1024, 3)));
  server.SetFile("srv/patch_1.kel", big);
  NewRun();
  MOUNT_OR_SKIP(MountTmpfs(Patches(*t_), "128k"));
  t_->Window().Run();
  ExpectFailure("Disk full");
  EXPECT_FALSE(Exists(Patches(*t_) + "patch_1.kel"));
  EXPECT_LT(ReadFile(Patches(*t_) + "download_1.kel").size(), big.size());
  EXPECT_EQ(Game("artidx.mul"), IndexEntryBytes(0, 4, 0));
  EXPECT_EQ(Game("art.mul"), "AAAA");
}

TEST_F(DiskFault, RecordStreamLargerThanTheFreeSpaceIsRefusedBeforeDecompressing) {
  WriteArtFamily();
  ServeVersion({{"Version", "1"}});
  // 300 KB of one byte: a patch of a few hundred bytes whose record stream needs 300 KB.
  const std::string patch = MakePatchFile(ArtRecord(1, 0, std::string(300 * 1024, 'z')));
  ASSERT_LT(patch.size(), 4096u);
  server.SetFile("srv/patch_1.kel", patch);
  NewRun();
  MOUNT_OR_SKIP(MountTmpfs(Patches(*t_), "128k"));
  t_->Window().Run();
  ExpectFailure(kNotEnoughSpace);
  EXPECT_EQ(t_->MemoLines()[t_->MemoLines().size() - 2], "Patch geladen");
  EXPECT_FALSE(Exists(Patches(*t_) + "temp.kel"));
  EXPECT_TRUE(ReadFile(Patches(*t_) + "patch_1.kel") == patch);
  EXPECT_EQ(Game("artidx.mul"), IndexEntryBytes(0, 4, 0));
  EXPECT_EQ(Game("art.mul"), "AAAA");
}

// Read-only game files ------------------------------------------------------------------------

struct ReadOnlyCase {
  std::string name;
  std::string records;  // what the patch holds
  std::string message;  // the message before the game folder's path
  std::string file;     // the file behind it
};
void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

std::string TiledataRecord() {
  std::string payload(16384 * 26 + 16384 * 37, '\0');
  payload[0] = 1;
  return RecordHeader(0, static_cast<int32_t>(payload.size()), 0, 7) + payload;
}

// Every file of the game folder as it was before the run.
std::vector<std::pair<std::string, std::string>> ReadOnlyGameFiles() {
  return {{"artidx.mul", IndexEntryBytes(0, 4, 0)},
          {"art.mul", "AAAA"},
          {"map0.mul", std::string(196 * 4, '\0')},
          {"tiledata.mul", std::string(428032 + 512 * 1188, '\0')},
          {"verdata.mul", "old"}};
}

class ReadOnlyGameFolder : public DiskFault, public ::testing::WithParamInterface<ReadOnlyCase> {};

// The game folder on a file system remounted read-only: the first record that writes ends
// the run with the file's path, and every file stays as it was.
TEST_P(ReadOnlyGameFolder, EndsWithTheFileThatCannotBeWritten) {
  const ReadOnlyCase& c = GetParam();
  MOUNT_OR_SKIP(MountTmpfs(game.Path(), "4m"));
  for (const auto& [name, bytes] : ReadOnlyGameFiles()) WriteFile(game.Path() + name, bytes);
  ASSERT_TRUE(Remount(game.Path(), MS_RDONLY)) << std::strerror(errno);
  ServeVersion({{"Version", "1"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(c.records));
  NewRun().Window().Run();
  ExpectFailure(c.message + game.Path() + c.file);
  for (const auto& [name, bytes] : ReadOnlyGameFiles()) EXPECT_TRUE(Game(name) == bytes) << name << " changed";
}

INSTANTIATE_TEST_SUITE_P(
    Records, ReadOnlyGameFolder,
    ::testing::Values(ReadOnlyCase{"art", ArtRecord(1, 0, "BBBB"), "Cannot open file ", "artidx.mul"},
                      ReadOnlyCase{"map", MapRecord(4), "Cannot open file ", "map0.mul"},
                      ReadOnlyCase{"tiledata", TiledataRecord(), "Cannot open file ", "tiledata.mul"},
                      ReadOnlyCase{"whole_file", WholeFileRecord("verdata.mul", "new"), "Cannot create file ", "verdata.mul"},
                      ReadOnlyCase{"reindex", RecordHeader(0, 0, 1, 10), "Cannot create file ", "artidx.mul.kelreindex"}),
    [](const auto& info) { return info.param.name; });

// One data file bound read-only over itself, its index writable: the record fails on the data
// file and the index is not changed either.
TEST_F(DiskFault, ReadOnlyDataFileEndsWithItsPath) {
  WriteArtFamily();
  MOUNT_OR_SKIP(BindReadOnly(game.Path() + "art.mul"));
  ServeVersion({{"Version", "1"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(ArtRecord(1, 0, "BBBB")));
  NewRun().Window().Run();
  ExpectFailure("Cannot open file " + game.Path() + "art.mul");
  EXPECT_EQ(Game("artidx.mul"), IndexEntryBytes(0, 4, 0));
  EXPECT_EQ(Game("art.mul"), "AAAA");
}

// Locked files ---------------------------------------------------------------------------------

// art.mul held by another process with an exclusive lock, as the patcher's own cache holds
// the files it writes: the run ends with the file's path and nothing changes; once the lock
// is gone the next run installs the cached patch.
TEST_F(DiskFault, DataFileLockedByAnotherProcess) {
  WriteArtFamily();
  ServeVersion({{"Version", "1"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(ArtRecord(1, 5, "BBBB")));
  LockInAnotherProcess(game.Path() + "art.mul");
  if (HasFatalFailure()) return;
  NewRun().Window().Run();
  ExpectFailure("Cannot open file " + game.Path() + "art.mul");
  EXPECT_EQ(Game("artidx.mul"), IndexEntryBytes(0, 4, 0));
  EXPECT_EQ(Game("art.mul"), "AAAA");

  ReleaseLock();
  const std::string cached = ReadFile(Patches(*t_) + "patch_1.kel");
  t_.reset();
  NewRun();
  WriteFile(Patches(*t_) + "patch_1.kel", cached);
  t_->Window().Run();
  ExpectInstalled();
  EXPECT_EQ(Game("artidx.mul"), IndexEntryBytes(0, 4, 0) + IndexEntryBytes(4, 4, 5));
  EXPECT_EQ(Game("art.mul"), "AAAABBBB");
}

// A whole-file record for a file that another process holds locked: the file is neither
// deleted nor replaced under the other process.
TEST_F(DiskFault, WholeFileLockedByAnotherProcessIsNotReplaced) {
  WriteFile(game.Path() + "verdata.mul", "old contents");
  ServeVersion({{"Version", "1"}});
  server.SetFile("srv/patch_1.kel", MakePatchFile(WholeFileRecord("verdata.mul", "new contents")));
  LockInAnotherProcess(game.Path() + "verdata.mul");
  if (HasFatalFailure()) return;
  NewRun().Window().Run();
  ExpectFailure("Cannot create file " + game.Path() + "verdata.mul");
  EXPECT_EQ(Game("verdata.mul"), "old contents");
}

}  // namespace
}  // namespace kel::test
