// The reindex command: the rebuilt pair byte for byte, its progress and texts, the backups,
// the inputs it refuses without touching a file, and that no failure or kill at any moment
// loses the family.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "installer/index_rebuild.h"
#include "installer/records.h"
#include "platform/exception.h"
#include "support/throw_message.h"
#include "support/patch_builder.h"
#include "support/record_streams.h"

namespace kel::test {
namespace {

// Builds small index and data pairs in a test game folder, runs Reindex or the recovery on them,
// and compares the resulting files byte for byte with pairs worked out by hand or computed here.
// Input and expected index come from the same Index helper. Some tests stage the files of a
// half-done rebuild instead of interrupting one. The kill tests fork a child that runs Reindex,
// let it die at a named step or after a delay, then recover in the parent and accept the old
// family or the new one, but no mixture of the two.
struct E {
  int32_t offset, length, extra;
};

// Entries are packed without header or gap, 12 bytes each, so entry n starts at byte 12 * n and an
// empty list gives an empty string.
std::string Index(const std::vector<E>& entries) {
  std::string bytes;
  for (const E& e : entries) bytes += IndexEntryBytes(e.offset, e.length, e.extra);
  return bytes;
}

// A rebuilt index must hold exactly these three values for an unused entry, whatever length or
// extra the old entry carried.
const E kEmpty{-1, -1, -1};

// Every file of the folder with its bytes.
std::vector<std::pair<std::string, std::string>> FolderContents(const std::string& folder) {
  // The names come sorted, so two results compare directly and a literal expected list has to be
  // written in that order. Each name is appended to the folder as it is, so the folder must end in
  // a separator.
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : FolderNames(folder)) files.emplace_back(name, ReadFile(folder + name));
  return files;
}

// The code is the number passed to Reindex, which differs from the one a patch uses: Art is 1
// here, while the tests below find it with FindIndexFamily(2). The word is the family's name in
// the log and memo texts.
struct FamilyRow {
  int code;
  std::string word, index, data;
};

const FamilyRow kFamilies[] = {
    {1, "Art", "artidx.mul", "art.mul"},       {2, "Gumps", "gumpidx.mul", "gumpart.mul"},
    {3, "Sound", "soundidx.mul", "sound.mul"}, {4, "Statics", "staidx0.mul", "statics0.mul"},
    {5, "Textures", "texidx.mul", "texmaps.mul"},
};

TEST(ReindexFamilies, EachCodeRebuildsItsPairWithBackupsAndItsTexts) {
  for (const FamilyRow& row : kFamilies) {
    SCOPED_TRACE(row.word);
    TestPatcher p;
    p.Cache();
    // Entry 0 names DE at offset 5 and entry 2 names ABC at offset 0; no entry names the two x
    // bytes. Copied in index order, DE lands at 0 and ABC at 2, the x bytes go, and the extras 9
    // and 8 stay with their entries.
    const std::string old_index = Index({{5, 2, 9}, kEmpty, {0, 3, 8}});
    p.WriteGameFile(row.index, old_index);
    p.WriteGameFile(row.data, "ABCxxDE");
    LogMark log(p);
    Reindex(p.Window(), row.code);
    EXPECT_EQ(p.ReadGameFile(row.index), Index({{0, 2, 9}, kEmpty, {2, 3, 8}}));
    EXPECT_EQ(p.ReadGameFile(row.data), "DEABC");
    EXPECT_EQ(p.ReadGameFile(row.index + ".bak"), old_index);
    EXPECT_EQ(p.ReadGameFile(row.data + ".bak"), "ABCxxDE");
    std::vector<std::string> expected_names{row.data, row.data + ".bak", row.index, row.index + ".bak"};
    std::sort(expected_names.begin(), expected_names.end());
    // The whole folder is compared, so a journal or half-built file left behind fails the test
    // too.
    EXPECT_EQ(FolderNames(p.GameDir()), expected_names);
    EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Bereite Reindizieren vor", "Free " + row.word,
                                                        "Backup " + row.word, "Open Files",
                                                        "Starte Reindizierungsvorgang"}));
    EXPECT_EQ(p.MemoLines(),
              (std::vector<std::string>{"Reindexing " + row.word + ".", "Reinidizieren von " + row.word + " Fertig"}));
    EXPECT_EQ(p.Window().Geschw.Caption(), "");
  }
}

class ArtReindex : public ::testing::Test {
 protected:
  void SetUp() override { p_.Cache(); }
  void WriteFamily(const std::string& index, const std::string& data) {
    p_.WriteGameFile("artidx.mul", index);
    p_.WriteGameFile("art.mul", data);
  }
  std::string Game(const std::string& name) const { return p_.ReadGameFile(name); }
  TestPatcher p_;
};

TEST_F(ArtReindex, EntriesBecomeCompactEntriesOfTheNewData) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<E> old_entries;
    std::vector<E> new_entries;
    std::string new_data;
  };
  const std::string thousand(1000, 'x');
  // An offset or length of -1 empties the whole entry, its extra 7 included. A length of 0 does
  // not: the entry keeps its extra and gets the current end of the new data, such as 2 after the
  // two bytes of "ab". Its old offset is not held against the data then, so 1000 in 13 bytes and
  // even -20 pass.
  const Case cases[] = {
      {"offset -1 is empty", "abc", {{-1, 500, 7}}, {kEmpty}, ""},
      {"length -1 is empty", thousand, {{1000, -1, 7}}, {kEmpty}, ""},
      {"length 0 copies nothing", "ab" + thousand, {{0, 2, 1}, {1000, 0, 7}}, {{0, 2, 1}, {2, 0, 7}}, "ab"},
      {"length 0 past the end of the data", "thirteen byte", {{1000, 0, 7}, {0, 4, 1}, {-20, 0, 2}},
       {{0, 0, 7}, {0, 4, 1}, {4, 0, 2}}, "thir"},
      {"an item named twice is copied twice", "HELLOworld", {{0, 5, 1}, {0, 5, 2}}, {{0, 5, 1}, {5, 5, 2}},
       "HELLOHELLO"},
      {"dead bytes are dropped, index order kept", "aaBBBccDD", {{7, 2, 1}, {2, 3, 2}}, {{0, 2, 1}, {2, 3, 2}},
       "DDBBB"},
      {"an item ending at the end of the data", "abc", {{1, 2, 0}}, {{0, 2, 0}}, "bc"},
      {"an empty index", "junk", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one folder, so from the second case on the run must also replace the backups
    // that the case before left.
    WriteFamily(Index(c.old_entries), c.data);
    Reindex(p_.Window(), 1);
    EXPECT_EQ(Game("artidx.mul"), Index(c.new_entries));
    EXPECT_EQ(Game("art.mul"), c.new_data);
    EXPECT_EQ(Game("artidx.mul.bak"), Index(c.old_entries));
    EXPECT_EQ(Game("art.mul.bak"), c.data);
    EXPECT_EQ(FolderNames(p_.GameDir()),
              (std::vector<std::string>{"art.mul", "art.mul.bak", "artidx.mul", "artidx.mul.bak"}));
  }
}

TEST_F(ArtReindex, ItemsLargerThanOneChunkAreCopiedWhole) {
  std::string data;
  std::mt19937 random(7);
  // The bytes vary from place to place, so a chunk skipped, repeated or misplaced changes the
  // result, which a run of one character would hide. The fixed seed keeps the data the same in
  // every run.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(random());
  WriteFamily(Index({{1000, 200000, 1}, {5, 70000, 2}}), data);
  Reindex(p_.Window(), 1);
  EXPECT_EQ(Game("artidx.mul"), Index({{0, 200000, 1}, {200000, 70000, 2}}));
  EXPECT_EQ(Game("art.mul"), data.substr(1000, 200000) + data.substr(5, 70000));
}

TEST_F(ArtReindex, ProgressEveryHundredEntriesThenEmptied) {
  std::vector<E> entries(250, E{0, 1, 0});
  WriteFamily(Index(entries), "z");
  std::vector<std::string> shown;
  // Records the caption at each moment the reindex lets the window process messages, so the list
  // checks how often progress is shown as well as its values. Of 250 entries, numbers 0, 100 and
  // 200 report 0, 100 * 100 / 250 = 40 and 80 percent; the last call sees the caption already
  // emptied.
  p_.Ui().OnProcessMessages = [&](int) { shown.push_back(p_.Window().Geschw.Caption()); };
  Reindex(p_.Window(), 1);
  EXPECT_EQ(shown, (std::vector<std::string>{"0%", "40%", "80%", ""}));
  // All 250 entries name the same byte, so the rebuilt data is larger than the old: 250 bytes from
  // 1.
  EXPECT_EQ(Game("art.mul"), std::string(250, 'z'));
}

TEST_F(ArtReindex, EmptyIndexShowsNoProgressButBothMessages) {
  WriteFamily("", "old");
  std::vector<std::string> shown;
  // A caption left over from before makes the emptying visible even though no entry ever sets a
  // percentage.
  p_.Window().Geschw.SetCaption("7 %");
  p_.Ui().OnProcessMessages = [&](int) { shown.push_back(p_.Window().Geschw.Caption()); };
  Reindex(p_.Window(), 1);
  EXPECT_EQ(shown, std::vector<std::string>{""});
  EXPECT_EQ(Game("artidx.mul"), "");
  EXPECT_EQ(Game("art.mul"), "");
  EXPECT_EQ(p_.MemoLines(), (std::vector<std::string>{"Reindexing Art.", "Reinidizieren von Art Fertig"}));
}

TEST_F(ArtReindex, CachedStreamsAreWrittenOutFirstAndOpenedAnewAfterwards) {
  WriteFamily(Index({{0, 3, 1}}), "OLD");
  const TIndexFamily& art = *FindIndexFamily(2);
  auto patch = PayloadStream("NEWxy");
  // The patch appends NEW behind OLD and points entry 0 at offset 3. A reindex that took only what
  // is on disk could miss this and rebuild OLD with the extra 1.
  ApplyIndexFamily(p_.Window(), art, Header(0, 3, 5, 2), *patch);  // buffered in the cache
  Reindex(p_.Window(), 1);
  // The old files are renamed to the backups, and an open stream follows its file through a
  // rename. One kept in the cache would send later patches into art.mul.bak.
  EXPECT_EQ(p_.Cache().Count(), 0u);
  EXPECT_EQ(Game("artidx.mul"), Index({{0, 3, 5}}));
  EXPECT_EQ(Game("art.mul"), "NEW");
  // Byte 12 is the second entry, just past the end of the one-entry index, and the payload
  // continues at xy, where the first patch stopped reading. The item must land at 3, the end of
  // the rebuilt data, not at 6, where the old data ended.
  ApplyIndexFamily(p_.Window(), art, Header(12, 2, 6, 2), *patch);
  EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"), Index({{0, 3, 5}, {3, 2, 6}}));
  EXPECT_EQ(Game("art.mul"), "NEWxy");
}

TEST_F(ArtReindex, SecondReindexReplacesTheBackupsByTheThenCurrentFiles) {
  WriteFamily(Index({{2, 2, 1}}), "..AB");
  Reindex(p_.Window(), 1);
  auto patch = PayloadStream("CDE");
  // The first run left AB. This patch appends CDE at offset 2 and redirects entry 0 to it, so AB
  // becomes dead bytes for the second run to drop.
  ApplyIndexFamily(p_.Window(), *FindIndexFamily(2), Header(0, 3, 2, 2), *patch);
  const std::string current_index = FlushedGameFile(p_, "artidx.mul");
  const std::string current_data = Game("art.mul");
  ASSERT_EQ(current_data, "ABCDE");
  Reindex(p_.Window(), 1);
  EXPECT_EQ(Game("artidx.mul.bak"), current_index);
  EXPECT_EQ(Game("art.mul.bak"), current_data);
  EXPECT_EQ(Game("artidx.mul"), Index({{0, 3, 2}}));
  EXPECT_EQ(Game("art.mul"), "CDE");
}

TEST_F(ArtReindex, MissingFilesFailBeforeAnythingIsCreated) {
  // Both files are missing, but the index is asked for first, so the message names it.
  EXPECT_EQ(ThrowMessage([this] { Reindex(p_.Window(), 1); }), "Cannot open file " + p_.GameDir() + "artidx.mul");
  EXPECT_TRUE(FolderNames(p_.GameDir()).empty());

  p_.WriteGameFile("artidx.mul", Index({{0, 1, 0}}));
  EXPECT_EQ(ThrowMessage([this] { Reindex(p_.Window(), 1); }), "Cannot open file " + p_.GameDir() + "art.mul");
  EXPECT_EQ(FolderNames(p_.GameDir()), std::vector<std::string>{"artidx.mul"});
  EXPECT_EQ(Game("artidx.mul"), Index({{0, 1, 0}}));
  EXPECT_TRUE(p_.MemoLines().empty());
}

TEST_F(ArtReindex, RefusedIndexesLeaveEveryFileAsItWas) {
  struct Case {
    std::string index;
    std::string data;
    std::string reason;
  };
  // The reasons in turn: 12 + 1 bytes; a negative offset other than -1 on an item with a length; a
  // negative length other than -1; and an item whose end, 3 + 4 = 7, lies past the 5 bytes of
  // data. Where entry 1 is at fault, entry 0 is valid, so having accepted one entry must not have
  // changed a file yet.
  const Case cases[] = {
      {Index({{0, 1, 0}}) + "\x01", "abc", "artidx.mul has 13 bytes, not a whole number of 12-byte entries"},
      {Index({{0, 1, 0}, {-5, 2, 0}}), "abc", "entry 1 of artidx.mul has the offset -5"},
      {Index({{0, -3, 0}}), "abc", "entry 0 of artidx.mul has the length -3"},
      {Index({{0, 1, 0}, {3, 4, 0}}), "abcde", "entry 1 of artidx.mul names bytes 3 to 7 of art.mul, which has 5 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteFamily(c.index, c.data);
    // A refusal must not cost the player the backups of an earlier run either, so the snapshot
    // includes some.
    p_.WriteGameFile("artidx.mul.bak", "previous index");
    p_.WriteGameFile("art.mul.bak", "previous data");
    const auto before = FolderContents(p_.GameDir());
    EXPECT_EQ(ThrowMessage([this] { Reindex(p_.Window(), 1); }), "Reindex of Art refused: " + c.reason);
    EXPECT_EQ(FolderContents(p_.GameDir()), before);
    EXPECT_TRUE(p_.MemoLines().empty());
  }
}

TEST_F(ArtReindex, RebuiltDataBeyondWhatAnOffsetCanNameIsRefused) {
  // Three copies of a 1 GiB item would put the third at 2^31; the data file is sparse.
  p_.WriteGameFile("artidx.mul", Index({{0, 1 << 30, 0}, {0, 1 << 30, 0}, {0, 1 << 30, 0}}));
  p_.WriteGameFile("art.mul", "");
  ASSERT_EQ(::truncate((p_.GameDir() + "art.mul").c_str(), int64_t{1} << 30), 0);
  // The largest offset a signed 32-bit entry can hold is 2^31 - 1. Entries 0 and 1 would start at
  // 0 and 2^30 and fit; entry 2 is the first that does not.
  EXPECT_EQ(ThrowMessage([this] { Reindex(p_.Window(), 1); }),
            "Reindex of Art refused: entry 2 of artidx.mul would start beyond the 2 GiB that an index entry can name");
  EXPECT_EQ(FolderNames(p_.GameDir()), (std::vector<std::string>{"art.mul", "artidx.mul"}));
}

TEST_F(ArtReindex, FailedRenamePutsTheCurrentPairBack) {
  // A folder in the way makes that rename fail.
  for (const std::string blocked : {"artidx.mul.bak", "art.mul.bak"}) {
    SCOPED_TRACE(blocked);
    const std::string index = Index({{3, 1, 0}});
    WriteFamily(index, "abcd");
    // The subfolder keeps the obstacle from being empty, so a plain remove of the backup name
    // cannot clear it away either.
    std::filesystem::create_directories(p_.GameDir() + blocked + "/inside");
    // The index goes to its backup before the data does. With artidx.mul.bak blocked nothing has
    // moved yet; with art.mul.bak blocked the index already has, and it must be renamed back for
    // the pair to be complete.
    const std::string from = blocked == "art.mul.bak" ? "art.mul" : "artidx.mul";
    EXPECT_EQ(ThrowMessage([this] { Reindex(p_.Window(), 1); }),
              "Cannot rename file " + p_.GameDir() + from + " to " + p_.GameDir() + blocked);
    EXPECT_EQ(Game("artidx.mul"), index);
    EXPECT_EQ(Game("art.mul"), "abcd");
    std::vector<std::string> names{"art.mul", "artidx.mul", blocked};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(FolderNames(p_.GameDir()), names);
    std::filesystem::remove_all(p_.GameDir() + blocked);

    // With the folder gone the same call succeeds, so the failed run left nothing behind that
    // hinders a later one.
    Reindex(p_.Window(), 1);
    EXPECT_EQ(Game("artidx.mul"), Index({{0, 1, 0}}));
    EXPECT_EQ(Game("art.mul"), "d");
    // The next round needs the backup names free: create_directories cannot make a folder where a
    // regular file lies.
    std::filesystem::remove(p_.GameDir() + "artidx.mul.bak");
    std::filesystem::remove(p_.GameDir() + "art.mul.bak");
  }
}

// Items in no order of the data, some of them larger than one read, some named twice, and
// more of them than one batch of the copy holds: the new data is the items in index order.
TEST_F(ArtReindex, ItemsInAnyOrderAndOfAnySizeAreCopiedInIndexOrder) {
  std::mt19937 random(7);
  std::string data;
  std::vector<E> entries;
  for (int i = 0; i < 600; ++i) {
    // Every fiftieth item, 12 of the 600, has 300 KiB or slightly more; the others have 1 to 20000
    // bytes.
    const int32_t length = i % 50 == 0 ? 300 * 1024 + i : static_cast<int32_t>(random() % 20000 + 1);
    entries.push_back(E{static_cast<int32_t>(data.size()), length, i});
    std::string item(static_cast<size_t>(length), static_cast<char>(random()));
    // The rest of an item is one repeated byte, so the low byte of its number marks where it
    // starts and tells neighbours with the same filler apart.
    item[0] = static_cast<char>(i);
    data += item;
  }
  std::shuffle(entries.begin(), entries.end(), random);
  entries.push_back(entries[3]);  // named twice
  entries.insert(entries.begin() + 100, kEmpty);
  std::string new_data;
  std::vector<E> new_entries;
  for (const E& e : entries) {
    if (e.offset == -1) {
      new_entries.push_back(kEmpty);
      continue;
    }
    // The size before the append is the item's new offset, so the entry has to be added before its
    // bytes.
    new_entries.push_back(E{static_cast<int32_t>(new_data.size()), e.length, e.extra});
    new_data += data.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.length));
  }
  // Guards the test itself: if the sizes above are changed, the copy must still exceed 8 MiB, or
  // it might no longer need several batches.
  ASSERT_GT(new_data.size(), 2u * (4u << 20));
  WriteFamily(Index(entries), data);
  Reindex(p_.Window(), 1);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(Game("artidx.mul") == Index(new_entries));
  EXPECT_TRUE(Game("art.mul") == new_data);
}

TEST_F(ArtReindex, LeftoversOfAnInterruptedBuildAreDeletedAndRebuilt) {
  WriteFamily(Index({{1, 2, 3}}), "xAB");
  const TRebuildFiles files(p_.GameDir(), "artidx.mul", "art.mul");
  // Marks the files that follow as belonging to a rebuild; without that, recovery would leave them
  // alone.
  BeginRebuild(files);
  WriteFile(files.IndexPart, "half an index");
  // A new index and new data are both present, yet they must not be installed, because the index
  // part still there shows a build that had not finished. The result has to come from the current
  // pair: AB at offset 0 with the extra 3.
  WriteFile(files.IndexNew, "a stale new index");
  WriteFile(files.DataNew, "half the data");
  LogMark log(p_);
  Reindex(p_.Window(), 1);
  EXPECT_EQ(Game("artidx.mul"), Index({{0, 2, 3}}));
  EXPECT_EQ(Game("art.mul"), "AB");
  EXPECT_EQ(FolderNames(p_.GameDir()),
            (std::vector<std::string>{"art.mul", "art.mul.bak", "artidx.mul", "artidx.mul.bak"}));
  const auto lines = log.NewLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Deleted the leftovers of an interrupted reindex of Art"),
            lines.end());
}

TEST(RecoverReindexes, FinishesAnInstallUnderWayAndClearsLeftovers) {
  TestPatcher p;
  p.Cache();
  // Art: cut off after its index went to the backup.
  const TRebuildFiles art(p.GameDir(), "artidx.mul", "art.mul");
  // artidx.mul is absent and both new files are complete, so the only way is forward: the old data
  // still has to replace the earlier backup, then the new pair takes the game names. Going by the
  // files alone, "earlier art data" is the one content that may disappear.
  BeginRebuild(art);
  p.WriteGameFile("artidx.mul.bak", "old art index");
  p.WriteGameFile("art.mul", "old art data");
  p.WriteGameFile("art.mul.bak", "earlier art data");
  WriteFile(art.IndexNew, "new art index");
  WriteFile(art.DataNew, "new art data");
  // Gumps: cut off while the new pair was being built.
  const TRebuildFiles gumps(p.GameDir(), "gumpidx.mul", "gumpart.mul");
  // Only a part of the index exists, so this rebuild never reached its install. The current pair
  // is still in place and stays; the two halves are deleted.
  BeginRebuild(gumps);
  p.WriteGameFile("gumpidx.mul", "gump index");
  p.WriteGameFile("gumpart.mul", "gump data");
  WriteFile(gumps.IndexPart, "half");
  WriteFile(gumps.DataNew, "half");
  // Sound: untouched.
  p.WriteGameFile("soundidx.mul", "sound index");
  p.WriteGameFile("sound.mul", "sound data");
  const TRebuildFiles sound(p.GameDir(), "soundidx.mul", "sound.mul");
  LogMark log(p);
  EXPECT_TRUE(RecoverReindexes(p.Window()).empty());
  EXPECT_EQ(FolderContents(p.GameDir()), (std::vector<std::pair<std::string, std::string>>{
                                             {"art.mul", "new art data"},
                                             {"art.mul.bak", "old art data"},
                                             {"artidx.mul", "new art index"},
                                             {"artidx.mul.bak", "old art index"},
                                             {"gumpart.mul", "gump data"},
                                             {"gumpidx.mul", "gump index"},
                                             {"sound.mul", "sound data"},
                                             {"soundidx.mul", "sound index"},
                                         }));
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Finished the interrupted reindex of Art",
                                                      "Deleted the leftovers of an interrupted reindex of Gumps"}));
  // A family without a rebuild under way reports Nothing, which also explains why Sound has no
  // line in the log.
  EXPECT_EQ(RecoverRebuild(sound), TRecovery::Nothing);
}

// Without a journal of its own the recovery touches nothing: files of the player's that
// carry names like those of a rebuild stay, and a family without its files is no failure.
TEST(RecoverReindexes, LeavesFilesThatNoRebuildOfItsOwnMade) {
  TestPatcher p;
  // Listed in name order, because the vector is compared directly with FolderContents; a new row
  // has to go in its sorted place.
  const std::vector<std::pair<std::string, std::string>> files{
      {"art.mul", "art"},
      {"art.mul.new", "the player's new art"},
      {"artidx.mul", "art index"},
      {"artidx.mul.kelreindex-new", "not made by a rebuild"},
      {"soundidx.mul.part", "the player's"},
      {"texidx.mul.new", "a stray index, no texture files"},
  };
  for (const auto& [name, bytes] : files) p.WriteGameFile(name, bytes);
  p.Cache();
  LogMark log(p);
  EXPECT_TRUE(RecoverReindexes(p.Window()).empty());
  EXPECT_EQ(FolderContents(p.GameDir()), files);
  EXPECT_TRUE(log.NewLines().empty());
}

// A family whose interrupted install cannot be finished is reported, stays as it was for a
// later try, and the other families are recovered all the same.
TEST(RecoverReindexes, AFamilyThatCannotBeFinishedIsReportedAndStopsNothingElse) {
  TestPatcher p;
  const TRebuildFiles textures(p.GameDir(), "texidx.mul", "texmaps.mul");
  BeginRebuild(textures);
  // A complete new index without a part means the install had begun, so deleting the leftovers is
  // not an option, and without data it cannot go on.
  WriteFile(textures.IndexNew, "new texture index");  // neither data file is left
  const TRebuildFiles gumps(p.GameDir(), "gumpidx.mul", "gumpart.mul");
  BeginRebuild(gumps);
  p.WriteGameFile("gumpidx.mul", "gump index");
  p.WriteGameFile("gumpart.mul", "gump data");
  WriteFile(gumps.IndexPart, "half");

  p.Cache();
  const std::vector<std::string> failures = RecoverReindexes(p.Window());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "The reindex of Textures that an earlier run began cannot be finished: Cannot finish the "
                         "rebuild of " + textures.Index + ": neither " + textures.Data + " nor " + textures.DataNew +
                         " exists");
  EXPECT_EQ(RecordLogLines(p).back(), failures[0]);
  // Journal and new index must both survive the failure: the journal is what lets a later run
  // recognise the family as its own to finish.
  EXPECT_TRUE(Exists(textures.Journal));
  EXPECT_EQ(ReadFile(textures.IndexNew), "new texture index");
  EXPECT_FALSE(Exists(gumps.IndexPart));
  EXPECT_FALSE(Exists(gumps.Journal));
}

// Kills ---------------------------------------------------------------------------------

// A family of a few thousand items, a third of them dead, with backups of an earlier reindex.
struct BigFamily {
  std::string index, data, previous_index, previous_data;
  std::string new_index, new_data;  // what a reindex must give
};

BigFamily MakeBigFamily() {
  BigFamily f;
  std::mt19937 random(42);
  std::vector<E> entries;
  for (int i = 0; i < 3000; ++i) {
    const int32_t length = static_cast<int32_t>(random() % 16000 + 1);
    std::string item(static_cast<size_t>(length), static_cast<char>('a' + i % 26));
    item[0] = static_cast<char>(i);
    const int32_t offset = static_cast<int32_t>(f.data.size());
    f.data += item;
    if (i % 3 == 2) {
      // Both forms of an empty entry occur: item 5 gives three times -1, item 2 keeps its length
      // and extra behind an offset of -1. The rebuilt index must hold kEmpty for both.
      entries.push_back(i % 2 ? kEmpty : E{-1, length, i});  // its bytes stay, dead
    } else {
      entries.push_back(E{offset, length, i});
    }
  }
  // The index now runs against the order of the data, so a copy in data order would give a
  // different file.
  std::reverse(entries.begin(), entries.end());
  f.index = Index(entries);
  for (const E& e : entries) {
    if (e.offset == -1 || e.length == -1) {
      f.new_index += Index({kEmpty});
      continue;
    }
    f.new_index += Index({{static_cast<int32_t>(f.new_data.size()), e.length, e.extra}});
    f.new_data += f.data.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.length));
  }
  f.previous_index = "earlier index";
  f.previous_data = "earlier data";
  return f;
}

// Set only in the forked child. The parent's copy stays null, so the reindex it runs afterwards
// passes every step alive.
const char* g_kill_step = nullptr;
void KillAtStep(const char* step) {
  // SIGKILL cannot be caught, so no destructor, handler or buffered write runs after it, unlike
  // with an exception, which would let the reindex undo its work.
  if (g_kill_step && std::strcmp(step, g_kill_step) == 0) ::raise(SIGKILL);
}

class KilledReindex : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Cache();
    family_ = MakeBigFamily();
    files_ = std::make_unique<TRebuildFiles>(p_.GameDir(), "artidx.mul", "art.mul");
  }
  void WriteOldState() {
    // Removes everything, a journal or new file of the previous kill included, so each kill starts
    // from the same four files.
    for (const std::string& name : FolderNames(p_.GameDir())) std::filesystem::remove(p_.GameDir() + name);
    p_.WriteGameFile("artidx.mul", family_.index);
    p_.WriteGameFile("art.mul", family_.data);
    p_.WriteGameFile("artidx.mul.bak", family_.previous_index);
    p_.WriteGameFile("art.mul.bak", family_.previous_data);
  }
  // Runs the reindex in a child; kill_after < 0 lets it run (or die at its hook).
  void RunChild(std::chrono::microseconds kill_after, const char* kill_step) {
    // The child gets a copy of the parent's memory but shares the folder, so it can die anywhere
    // while the parent keeps its fixture and inspects the files.
    const pid_t pid = ::fork();
    // Must come before the kill below: with a pid of -1 that call would signal every process the
    // user may signal.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_kill_step = kill_step;
      SetRebuildStepHookForTests(KillAtStep);
      try {
        // The child leaves through _exit on both paths, so it neither returns into the test runner
        // nor runs the parent's exit handlers. The status 2 reports an exception to the parent.
        Reindex(p_.Window(), 1);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    if (kill_after.count() >= 0) {
      // The child may have finished already. It stays a zombie until waitpid, so its pid cannot
      // have passed to another process.
      std::this_thread::sleep_for(kill_after);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Proves that the named step was reached. Without this check a renamed step would let the
    // child finish normally and the test pass without a kill.
    if (kill_step) {
      EXPECT_TRUE(WIFSIGNALED(status)) << kill_step;
    }
    // A timed kill may come too late, so a normal end is accepted, but only with the status 0.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
  // What the kill left is either pair, once recovered, and a rerun gives the rebuilt family.
  void ExpectWholeFamily(const std::string& point) {
    SCOPED_TRACE(point);
    RecoverRebuild(*files_);
    // The backups count as part of each state. New data beside an old index, or an old pair whose
    // backups are already replaced, matches neither side and fails.
    const bool old_in_place = Game("artidx.mul") == family_.index && Game("art.mul") == family_.data &&
                              Game("artidx.mul.bak") == family_.previous_index &&
                              Game("art.mul.bak") == family_.previous_data;
    const bool new_in_place = Game("artidx.mul") == family_.new_index && Game("art.mul") == family_.new_data &&
                              Game("artidx.mul.bak") == family_.index && Game("art.mul.bak") == family_.data;
    EXPECT_TRUE(old_in_place || new_in_place);
    EXPECT_EQ(FolderNames(p_.GameDir()),
              (std::vector<std::string>{"art.mul", "art.mul.bak", "artidx.mul", "artidx.mul.bak"}));
    // The same result is due from both states: the old pair is rebuilt, and a compact pair comes
    // out unchanged, since its items already lie in index order without gaps.
    Reindex(p_.Window(), 1);
    EXPECT_TRUE(Game("artidx.mul") == family_.new_index);
    EXPECT_TRUE(Game("art.mul") == family_.new_data);
  }
  std::string Game(const std::string& name) const { return p_.ReadGameFile(name); }

  TestPatcher p_;
  BigFamily family_;
  std::unique_ptr<TRebuildFiles> files_;
};

TEST_F(KilledReindex, AtEveryRenameTheFamilyIsRecoverable) {
  // These are the names the reindex passes to its step hook; they must match its strings exactly.
  for (const char* step : {"commit", "index to backup", "data to backup", "data into place", "index into place"}) {
    WriteOldState();
    RunChild(std::chrono::microseconds(-1), step);
    ExpectWholeFamily(step);
  }
}

TEST_F(KilledReindex, AtAnyMomentTheFamilyIsRecoverable) {
  WriteOldState();
  const auto start = std::chrono::steady_clock::now();
  RunChild(std::chrono::microseconds(-1), nullptr);
  // Includes the fork and the wait, so it is a rough length of one run, used only to spread the
  // kills.
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ExpectWholeFamily("uninterrupted");
  // Eleven kills, from right after the fork to about the full run time. Where each one lands
  // varies from run to run, which is why either family is accepted.
  for (int tenth = 0; tenth <= 10; ++tenth) {
    WriteOldState();
    RunChild(whole * tenth / 10, nullptr);
    ExpectWholeFamily("after " + std::to_string(tenth) + "/10 of the run");
  }
}

}  // namespace
}  // namespace kel::test
