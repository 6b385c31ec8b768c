// The data-file cache: one open file per exact name for the whole patching run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <functional>
#include <typeinfo>

#include "installer/file_cache.h"
#include "platform/exception.h"
#include "support/fixture.h"

namespace kel::test {
namespace {

// Runs a TFileCache over the game folder of a TestPatcher and judges it by the streams it holds,
// the lines logged and the bytes on disk. GetStream opens a name at its first request and hands
// back the same stream until CloseStream, CloseAll or the cache's end closes it, so a reference
// got earlier is dead after that. The TestPatcher is declared first, so the cache goes before it.
const std::string kOpen = "\xD6" "ffne ";
// The literals are split after the escape because the f that follows is a hex digit and would be
// read as part of it.
const std::string kOpened = " ge\xF6" "ffnet.";

// The handler catches by reference, so typeid sees the real type: a class derived from Exception
// is caught too but fails the check. The text for no throw matches no expected message, so a
// missing exception fails the caller's comparison.
std::string ThrowMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    EXPECT_EQ(typeid(e), typeid(Exception)) << "a plain exception";
    return e.Message();
  }
  return "(nothing thrown)";
}

TEST(FileCache, OpensEachNameOnceAndLogsAroundTheOpening) {
  TestPatcher p;
  p.WriteGameFile("art.mul", "0123456789");
  TFileCache cache(p.GameDir(), p.Window());
  TFileStream& first = cache.GetStream("art.mul");
  TFileStream& second = cache.GetStream("art.mul");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(p.LogLines(), (std::vector<std::string>{kOpen + "art.mul.", "art.mul" + kOpened}));
  EXPECT_TRUE(p.MemoLines().empty()) << "the lines go to log.txt only";
}

TEST(FileCache, TheFirstLineIsWrittenBeforeTheFileIsOpened) {
  TestPatcher p;
  TFileCache cache(p.GameDir(), p.Window());
  EXPECT_EQ(ThrowMessage([&] { cache.GetStream("missing.mul"); }), "Cannot open file " + p.GameDir() + "missing.mul");
  EXPECT_EQ(p.LogLines(), (std::vector<std::string>{kOpen + "missing.mul."}));
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_FALSE(Exists(p.GameDir() + "missing.mul")) << "opening never creates a file";

  p.WriteGameFile("missing.mul", "now here");
  EXPECT_EQ(cache.GetStream("missing.mul").Size(), 8) << "a later request tries again";
}

TEST(FileCache, UsersShareThePosition) {
  TestPatcher p;
  p.WriteGameFile("art.mul", std::string(2000, 'a'));
  TFileCache cache(p.GameDir(), p.Window());
  cache.GetStream("art.mul").Seek(1000, SeekOrigin::Beginning);
  EXPECT_EQ(cache.GetStream("art.mul").Position(), 1000);
}

TEST(FileCache, NamesDifferingInCaseAreTwoKeysAndTheSecondOpenFails) {
  TestPatcher p;
  p.WriteGameFile("art.mul", "x");
  TFileCache cache(p.GameDir(), p.Window());
  cache.GetStream("art.mul");
  // The game folder holds only art.mul; the second name reaches the same file only on a
  // file system that ignores case, so the test makes it the same file by a link.
  ASSERT_EQ(::link((p.GameDir() + "art.mul").c_str(), (p.GameDir() + "Art.mul").c_str()), 0);
  EXPECT_EQ(ThrowMessage([&] { cache.GetStream("Art.mul"); }), "Cannot open file " + p.GameDir() + "Art.mul");
  EXPECT_EQ(cache.Count(), 1u);
}

TEST(FileCache, CloseStreamWritesTheFileOutAndAReopenStartsAtZero) {
  TestPatcher p;
  p.WriteGameFile("map0.mul", "abcdef");
  TFileCache cache(p.GameDir(), p.Window());
  TFileStream& map = cache.GetStream("map0.mul");
  map.Seek(0, SeekOrigin::End);
  map.WriteBuffer("XYZ", 3);
  cache.CloseStream("unknown.mul");  // not held: nothing happens
  EXPECT_EQ(cache.Count(), 1u);
  cache.CloseStream("map0.mul");
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_EQ(p.ReadGameFile("map0.mul"), "abcdefXYZ");

  TFileStream& again = cache.GetStream("map0.mul");
  EXPECT_EQ(again.Position(), 0);
  EXPECT_EQ(p.LogLines().size(), 4u) << "both lines again";
}

TEST(FileCache, ThePathIsJoinedToTheNameAsItIs) {
  TestPatcher p;
  std::string folder = p.GameDir();
  folder.pop_back();  // no final separator
  WriteFile(folder + "art.mul", "beside");
  TFileCache cache(folder, p.Window());
  EXPECT_EQ(cache.GetStream("art.mul").Size(), 6);
  EXPECT_EQ(cache.GetStream("art.mul").FileName(), folder + "art.mul");
  cache.CloseAll();
  std::remove((folder + "art.mul").c_str());
}

TEST(FileCache, FreeingClosesEveryFileInOrder) {
  TestPatcher p;
  p.WriteGameFile("a.mul", "");
  p.WriteGameFile("b.mul", "");
  {
    TFileCache cache(p.GameDir(), p.Window());
    cache.GetStream("a.mul").WriteBuffer("AA", 2);
    cache.GetStream("b.mul").WriteBuffer("BB", 2);
  }
  EXPECT_EQ(p.ReadGameFile("a.mul"), "AA");
  EXPECT_EQ(p.ReadGameFile("b.mul"), "BB");
  // Both are free again: a new cache can hold them.
  TFileCache cache(p.GameDir(), p.Window());
  EXPECT_NO_THROW(cache.GetStream("a.mul"));
  EXPECT_NO_THROW(cache.GetStream("b.mul"));
  TFileCache never_used(p.GameDir(), p.Window());
}

// One test only holds /dev/full, which the cache locks like any game file.
TEST(FileCache, AFailedCloseIsReportedWithThePlatformsMessage) {
  TestPatcher p;
  TFileCache cache("/dev/", p.Window());
  TFileStream& full = cache.GetStream("full");
  full.WriteBuffer("lost", 4);
  EXPECT_EQ(ThrowMessage([&] { cache.CloseStream("full"); }), "Disk full");
  EXPECT_EQ(cache.Count(), 0u) << "the file is closed all the same";

  cache.GetStream("full").WriteBuffer("lost", 4);
  EXPECT_EQ(ThrowMessage([&] { cache.CloseAll(); }), "Disk full");
  EXPECT_EQ(cache.Count(), 0u);

  // CloseAll stops at the first failure.
  cache.GetStream("full").WriteBuffer("lost", 4);
  cache.GetStream("null").WriteBuffer("gone", 4);
  EXPECT_EQ(ThrowMessage([&] { cache.CloseAll(); }), "Disk full");
  EXPECT_EQ(cache.Count(), 1u) << "the files behind the failing one stay held";
  EXPECT_NO_THROW(cache.CloseAll());
  EXPECT_EQ(cache.Count(), 0u);
}

}  // namespace
}  // namespace kel::test
