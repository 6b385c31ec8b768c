// Whole patch files through TPatcher::InstallPatch on the headless window: the size
// trailer, the free-space test, decompression into the temporary file, the record loop
// with its log, progress, message processing and cancel, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <typeinfo>

#include "installer/damaged_archive.h"
#include "installer/patch_thread.h"
#include "installer/power_arc.h"
#include "platform/exception.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "support/fixture.h"
#include "support/patch_builder.h"

namespace kel::test {
namespace {

// KEL_BUILD_DIR has to be defined by the build, and the test modules must have been built into
// that folder before the tests that load them can run.
std::string ModulePath(const std::string& name) { return std::string(KEL_BUILD_DIR) + "/test-modules/" + name + ".so"; }

// An installer test: a headless patcher whose patch files carry the suffix "kel".
class Install : public ::testing::Test {
 protected:
  Install() {
    FileSuffix = "kel";
    p.Cache();
  }
  // The disk-space hook and the loaded archive module outlive a single test object, so both are
  // put back here. Otherwise a later test would run with a fake disk or a foreign module.
  ~Install() override {
    SetDiskFreeHookForTests(nullptr);
    RegisterBuiltinModule();
  }

  // Expected texts go through the same translation as the window's own, so the tests compare keys
  // and not the wording of one language.
  std::string T(const std::string& key) { return p.Window().Translate(key); }
  std::string TempPath() { return p.ProgramDir() + "patches/temp.kel"; }
  std::string NextIndex(const std::string& name) { return T("Next index") + ": " + name; }

  // The tests check files and logs right after this call, so InstallPatch must not return before
  // the installation has ended. An exception from it passes through to the caller.
  void Run(const std::string& patch_bytes) {
    const std::string path = p.ProgramDir() + "patches/patch_1.kel";
    WriteFile(path, patch_bytes);
    TFileStream file(path, FileMode::OpenRead);
    p.Window().InstallPatch(file);
  }
  // The failure of a run: its message, and whether it was marked as a damaged archive.
  std::string RunFails(const std::string& patch_bytes, bool* damaged = nullptr) {
    // If nothing is thrown, the flag keeps the caller's value. Callers therefore start it at the
    // opposite of what they expect.
    try {
      Run(patch_bytes);
    } catch (const EDamagedArchive& e) {
      if (damaged) *damaged = true;
      return e.Message();
    } catch (const Exception& e) {
      if (damaged) *damaged = false;
      return e.Message();
    }
    return "(nothing thrown)";
  }
  // Counts and records the processing of messages once the record loop has begun.
  void WatchRecordLoop() {
    // The memo line "Installing patch" marks the change from decompression to the record loop.
    // Progress values seen before it go into one list, later ones into the other. The extra
    // callback runs after the value is stored and gets a count that starts at 1.
    p.Ui().OnProcessMessages = [this](int) {
      const std::vector<std::string>& memo = p.Window().Memo.Lines();
      const bool looping = std::find(memo.begin(), memo.end(), T("Installing patch")) != memo.end();
      (looping ? loop_balken : decompress_balken).push_back(p.Window().Balken.Percent());
      if (looping && on_loop_processing) on_loop_processing(static_cast<int>(loop_balken.size()));
    };
  }

  TestPatcher p;
  std::vector<int> decompress_balken;
  std::vector<int> loop_balken;
  std::function<void(int)> on_loop_processing;
};

// A record that is a 16-byte header only, with position, length and extra at zero. The progress
// and free-space numbers below rest on this size.
std::string Unknown(int32_t file_id) { return RecordHeader(0, 0, 0, file_id); }
// The name must not exceed 30 characters: the unsigned subtraction would wrap around and the
// string constructor would throw.
std::string NameField(const std::string& name) { return name + std::string(30 - name.size(), '\0'); }
std::string WholeFile(const std::string& name, const std::string& bytes) {
  return RecordHeader(0, static_cast<int32_t>(bytes.size()), 0, 0) + NameField(name) + bytes;
}
// XOR with the same byte twice gives the original back, so the test module can undo this by the
// same step.
std::string Xored(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(c ^ 0x5A);
  return bytes;
}

// The names that the rule of a word per kind does not give: the kinds without a name of
// their own are their number, two kinds share "map", and a few words are spelled their own way.
TEST(FileTypeNames, KindsWithoutANameAreTheirNumber) {
  TestPatcher p;
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "copying file"}, {5, "statics"}, {16, "static4"}, {17, "variable_length_tiledata"}, {6, "map"},
      {25, "map"},         {22, "22"},     {24, "24"},      {27, "27"},                       {255, "255"}};
  for (const auto& [file_id, name] : cases) EXPECT_EQ(p.Window().GetFileTypeName(file_id), name) << int{file_id};
}

// An announced size of 0 ends the run before decompression: the log has no decompression lines and
// the memo stays empty. The temporary file left by an earlier run is removed all the same.
TEST_F(Install, ASizeOfZeroSkipsThePatch) {
  WriteFile(TempPath(), "left by an earlier failure");
  Run(MakePatchFile(Unknown(22), 0));
  EXPECT_EQ(p.LogLines(), (std::vector<std::string>{T("Starting patch"), T("Creating tempfile"), "TotalSize: 0",
                                                    T("Deleting tempfile")}));
  EXPECT_FALSE(Exists(TempPath()));
  EXPECT_TRUE(p.MemoLines().empty());
  EXPECT_EQ(p.Window().FPatchThread, nullptr);
}

// The log names a record by its low byte: 258 is 256 + 2 and -254 + 256 is also 2, so both show
// "art", while 300 - 256 gives 44. Applying uses the full id, which is why no art.mul appears.
TEST_F(Install, LogsEveryRecordByItsLowByteAndAppliesNoUnknownKind) {
  const std::string records = Unknown(22) + Unknown(258) + Unknown(300) + Unknown(-1) + Unknown(-254) + Unknown(24);
  Run(MakePatchFile(records));
  EXPECT_EQ(p.LogLines(),
            (std::vector<std::string>{T("Starting patch"), T("Creating tempfile"), T("Start decompressing"),
                                      T("Decompressing finished"), NextIndex("22"), NextIndex("art"), NextIndex("44"),
                                      NextIndex("255"), NextIndex("art"), NextIndex("24"), T("Deleting tempfile"),
                                      T("Patch done")}));
  EXPECT_EQ(p.MemoLines(),
            (std::vector<std::string>{T("Decompressing patch"), T("Installing patch"), T("Patch installed"), ""}));
  EXPECT_EQ(p.Window().Balken.Percent(), 100);
  EXPECT_FALSE(Exists(TempPath()));
  EXPECT_FALSE(Exists(p.GameDir() + "art.mul"));
  EXPECT_EQ(p.Window().FPatchThread, nullptr);
}

// An unknown record is passed over by its header alone, and the loop goes on with the next one.
// The art item gets offset 3 because "old" is already in the file.
TEST_F(Install, RecordsOfKnownKindsAreAppliedBehindUnknownOnes) {
  p.WriteGameFile("artidx.mul", "");
  p.WriteGameFile("art.mul", "old");
  const std::string records = Unknown(22) + RecordHeader(0, 5, 9, 2) + "hello" + WholeFile("new.txt", "abc") +
                              RecordHeader(7, 0, 6, 10) + Unknown(23);
  Run(MakePatchFile(records));
  // The records wrote through the cache, so its files are closed before their content is read from
  // disk.
  p.Cache().CloseAll();
  EXPECT_EQ(p.ReadGameFile("art.mul"), "oldhello");
  EXPECT_EQ(p.ReadGameFile("artidx.mul"), IndexEntryBytes(3, 5, 9));
  EXPECT_EQ(p.ReadGameFile("new.txt"), "abc");
  EXPECT_EQ(p.Window().FCurrentPatch, 7) << "the jump command ran";
  EXPECT_EQ(p.MemoLines().back(), "");
}

TEST_F(Install, ProgressAndMessageProcessing) {
  WatchRecordLoop();
  // Three records of 16 bytes, the middle one a command (code 0) that processes nothing.
  Run(MakePatchFile(Unknown(22) + RecordHeader(0, 0, 0, 10) + Unknown(22)));
  // The records start at bytes 0, 16 and 32 of 48. The third gives 32 * 100 / 48 = 66, and the 33
  // of the command is absent because no messages are processed after it.
  EXPECT_EQ(loop_balken, (std::vector<int>{0, 66})) << "once after each record but the command";
  ASSERT_FALSE(decompress_balken.empty());
  EXPECT_EQ(decompress_balken.back(), 100);
  EXPECT_EQ(p.Window().Balken.Percent(), 100);
}

// The percentage is taken where a record starts and is rounded down: 16 * 100 / 48 = 33. During
// the loop it therefore stays below 100, which is only reached at the end.
TEST_F(Install, ProgressIsThePositionBeforeEachHeader) {
  WatchRecordLoop();
  std::string records;
  for (int i = 0; i < 3; ++i) records += Unknown(300);
  Run(MakePatchFile(records));
  EXPECT_EQ(loop_balken, (std::vector<int>{0, 33, 66}));
}

// The click arrives while the second record is being processed. That record is completed and the
// third is not begun, so two are logged. The bar stays at the start of the second: 16 * 100 / 80 =
// 20.
TEST_F(Install, CancelStopsBeforeTheNextRecord) {
  WatchRecordLoop();
  on_loop_processing = [this](int n) {
    if (n == 2) p.Window().btnCancel.Click();
  };
  std::string records;
  for (int i = 0; i < 5; ++i) records += Unknown(22);
  Run(MakePatchFile(records));
  const std::vector<std::string> log = p.LogLines();
  EXPECT_EQ(std::count(log.begin(), log.end(), NextIndex("22")), 2);
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{T("Deleting tempfile"), T("Patch interrupted")}));
  EXPECT_EQ(p.MemoLines(), (std::vector<std::string>{T("Decompressing patch"), T("Installing patch")}));
  EXPECT_EQ(p.Window().Balken.Percent(), 20);
  EXPECT_FALSE(Exists(TempPath()));
}

// The first processing of messages falls into decompression, so the cancel is already set before
// the record loop could apply the file record.
TEST_F(Install, CancelDuringDecompressionAppliesNoRecord) {
  p.Ui().OnProcessMessages = [this](int n) {
    if (n == 1) p.Window().btnCancel.Click();
  };
  Run(MakePatchFile(WholeFile("new.txt", "abc")));
  EXPECT_FALSE(Exists(p.GameDir() + "new.txt"));
  EXPECT_EQ(p.LogLines().back(), T("Patch interrupted"));
  EXPECT_FALSE(Exists(TempPath()));
}

// FakeFree is a plain function without captures, so the amount it reports and the path it was
// asked about are kept in these globals.
int64_t g_free = 0;
std::string g_free_path;
int64_t FakeFree(const std::string& path) {
  g_free_path = path;
  return g_free;
}

// Two headers make 32 bytes, and the free space must be strictly greater: 32 is refused and 33
// passes. A reported -1 is refused too. The question has to be about the patches folder, where the
// temporary file is written.
TEST_F(Install, NeedsMoreFreeSpaceThanThePatchInThePatchesFolder) {
  const std::string records = Unknown(22) + Unknown(22);
  SetDiskFreeHookForTests(FakeFree);
  struct Case {
    int64_t free;
    bool passes;
  };
  for (const Case& c : {Case{32, false}, Case{-1, false}, Case{0, false}, Case{33, true}}) {
    SCOPED_TRACE(c.free);
    g_free = c.free;
    if (c.passes) {
      EXPECT_NO_THROW(Run(MakePatchFile(records)));
    } else {
      // Starts as true so that the check below proves the handler has cleared it: a full disk does
      // not mark the archive as damaged.
      bool damaged = true;
      EXPECT_EQ(RunFails(MakePatchFile(records), &damaged), T("Not enough free disk memory"));
      EXPECT_FALSE(damaged);
      EXPECT_FALSE(Exists(TempPath()));
    }
    EXPECT_EQ(g_free_path, p.ProgramDir() + "patches/");
  }
}

TEST_F(Install, AHeaderCutShortEndsTheInstallation) {
  const std::string message = RunFails(MakePatchFile(Unknown(22) + std::string(7, 'x')));
  // Records are counted from 1 and bytes from 0, so the second header starts at byte 16, where 7
  // bytes are left.
  EXPECT_EQ(message, "Patch record 2 at byte 16 is cut short: 7 of 16 header bytes");
  EXPECT_TRUE(Exists(TempPath())) << "kept after a failing record";
  EXPECT_EQ(p.LogLines().back(), NextIndex("22"));
  EXPECT_EQ(p.MemoLines().back(), T("Installing patch"));
}

// The second record announces 100 bytes and 5 follow. There is no rollback: the first file stays
// written. Unlike after a damaged archive, the temporary file is kept.
TEST_F(Install, AFailingRecordPassesItsMessageAndKeepsTheTemporaryFile) {
  p.WriteGameFile("artidx.mul", "");
  p.WriteGameFile("art.mul", "");
  const std::string message = RunFails(MakePatchFile(WholeFile("first.txt", "1") + RecordHeader(0, 100, 0, 2) + "short"));
  EXPECT_NE(message.find("cut short"), std::string::npos) << message;
  EXPECT_EQ(p.ReadGameFile("first.txt"), "1") << "records before the failing one stay applied";
  EXPECT_TRUE(Exists(TempPath()));
  EXPECT_EQ(p.Window().FPatchThread, nullptr);
  const std::vector<std::string> log = p.LogLines();
  EXPECT_EQ(std::count(log.begin(), log.end(), T("Patch done")), 0);
}

// A bzip2 stream's combined checksum is the 32 bits behind its 48-bit end marker, which
// need not start on a byte boundary; with the data known the stream can be rebuilt with
// one checksum bit flipped by locating the marker bit by bit from the end.
std::string FlipStreamChecksum(std::string bz) {
  const uint64_t marker = 0x177245385090ULL;
  const size_t bits = bz.size() * 8;
  auto bit = [&](size_t i) { return (static_cast<uint8_t>(bz[i / 8]) >> (7 - i % 8)) & 1; };
  for (size_t start = bits - 80; start + 80 <= bits; --start) {
    uint64_t v = 0;
    for (size_t i = 0; i < 48; ++i) v = v << 1 | bit(start + i);
    if (v == marker) {
      const size_t flip = start + 48 + 31;
      bz[flip / 8] = static_cast<char>(bz[flip / 8] ^ (1 << (7 - flip % 8)));
      return bz;
    }
    if (start == 0) break;
  }
  ADD_FAILURE() << "no end marker found";
  return bz;
}

TEST_F(Install, AnArchiveThatCannotBeReadBackChangesNothing) {
  ASSERT_EQ(LoadPowerArcModule(ModulePath("early_stop_module")), 1);
  ASSERT_EQ(LoadPowerArcModule(ModulePath("xor_module")), 2);
  const std::string records = WholeFile("new.txt", std::string(20000, 'n'));
  const std::string size = Le32(static_cast<int32_t>(records.size()));
  const std::string bz = BzipCompress(records);
  struct Case {
    const char* name;
    std::string patch;
    std::string message;
  };
  const std::string n = std::to_string(records.size());
  const Case cases[] = {
      {"shorter than the trailer", "BZ\x01", "Damaged patch file: 3 bytes are too few for its 4-byte size trailer"},
      {"unknown signature", "ABCD0001" + bz + size, "Invalid acrhive index"},
      {"bzip2 cut short", "BZIP0001" + bz.substr(0, bz.size() - 10) + size,
       "Damaged patch archive: the bzip2 data ends early"},
      {"bzip2 checksum wrong", "BZIP0001" + FlipStreamChecksum(bz) + size, "error -4"},
      {"module that stops early", "STOP0001" + records + size,
       "Damaged patch archive: " + std::to_string(records.size() / 2) + " of " + n + " bytes decompressed"},
      {"module output beyond its trailer", "XORT0001" + Xored(records) + Le32(static_cast<int32_t>(records.size()) - 1),
       "Damaged patch archive: it holds more than the " + std::to_string(records.size() - 1) +
           " bytes that the patch announces"},
      {"module output short of its trailer", "XORT0001" + Xored(records) + Le32(static_cast<int32_t>(records.size()) + 1),
       "Damaged patch archive: " + n + " of " + std::to_string(records.size() + 1) + " bytes decompressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool damaged = false;
    EXPECT_EQ(RunFails(c.patch, &damaged), c.message);
    EXPECT_TRUE(damaged);
    EXPECT_FALSE(Exists(p.GameDir() + "new.txt"));
    EXPECT_FALSE(Exists(TempPath())) << "no half record stream is left";
    EXPECT_EQ(p.Window().FPatchThread, nullptr);
  }
}

// A bzip2 archive is whole by its own end marker and checksums: its records are installed
// whatever the size trailer says, and the trailer only decides the free-space test, read as
// an unsigned 32-bit count.
TEST_F(Install, ABzipArchiveIsInstalledWhateverItsTrailerSays) {
  const std::string records = WholeFile("new.txt", "abc");
  const int64_t size = static_cast<int64_t>(records.size());
  SetDiskFreeHookForTests(FakeFree);
  g_free = int64_t{1} << 32;
  for (int64_t trailer : {size - 1, size + 1, size * 1000, int64_t{0xFFFFFFFB}, int64_t{0x80000000}}) {
    SCOPED_TRACE(trailer);
    std::filesystem::remove(p.GameDir() + "new.txt");
    Run(MakePatchFile(records, trailer));
    EXPECT_EQ(p.ReadGameFile("new.txt"), "abc");
    EXPECT_EQ(p.LogLines().back(), T("Patch done"));
  }
  g_free = 0xFFFFFFFB;  // the trailer 0xFFFFFFFB (-5 as a signed number) needs more than this
  EXPECT_EQ(RunFails(MakePatchFile(records, 0xFFFFFFFB)), T("Not enough free disk memory"));
}

TEST_F(Install, AModuleLibraryArchiveIsInstalled) {
  ASSERT_EQ(LoadPowerArcModule(ModulePath("xor_module")), 1);
  // The unknown record behind the 50000 bytes shows that the stream is still aligned after a large
  // file: the run must reach "Patch done" and not fail on a bad header.
  const std::string records = WholeFile("xor.txt", std::string(50000, 'x')) + Unknown(22);
  // The patch consists of the 8-byte signature, the encoded records and the 4-byte size of the
  // plain records, here 50046 + 16 = 50062.
  Run("XORT0001" + Xored(records) + Le32(static_cast<int32_t>(records.size())));
  EXPECT_EQ(p.ReadGameFile("xor.txt"), std::string(50000, 'x'));
  EXPECT_EQ(p.LogLines().back(), T("Patch done"));
}

}  // namespace
}  // namespace kel::test
