// Index-family and whole-file records applied directly to a game folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "installer/records.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "support/throw_message.h"
#include "support/patch_builder.h"
#include "support/record_streams.h"

namespace kel::test {
namespace {

// Must be an id that has a row in the family table, because the tests below dereference the lookup
// result for it without a null check.
constexpr int32_t kArt = 2;
// A handler that reads too far would consume some of these seven bytes, and the Position checks
// would then exceed the payload length.
const std::string kTail = "NEXTHDR";  // bytes of the next record behind a payload

// An entry takes 12 bytes, so entry n starts at byte 12 * n. A record's position is such a byte
// offset into the index file, not an entry number.
std::string Entry(int32_t offset, int32_t length, int32_t extra) { return IndexEntryBytes(offset, length, extra); }
// Twelve 0xFF bytes read back as three int32 values of -1. This is the filler for index slots that
// have no item.
std::string EmptyEntry() { return std::string(12, '\xFF'); }

struct FamilyRow {
  int32_t file_id;
  std::string index_file;
  std::string data_file;
  std::string word;
};

// The expected table is written out here instead of being taken from the installer, so a changed
// id, file name or log word there makes a test fail.
const FamilyRow kFamilyRows[] = {
    {1, "anim.idx", "anim.mul", "Anim"},           {2, "artidx.mul", "art.mul", "Art"},
    {3, "gumpidx.mul", "gumpart.mul", "Gump"},     {4, "texidx.mul", "texmaps.mul", "Tex"},
    {5, "staidx0.mul", "statics0.mul", "Statics"}, {9, "soundidx.mul", "sound.mul", "Sound"},
    {12, "staidx2.mul", "statics2.mul", "Statics2"}, {14, "staidx3.mul", "statics3.mul", "Statics3"},
    {16, "staidx4.mul", "statics4.mul", "Statics4"}, {18, "anim2.idx", "anim2.mul", "Anim2"},
    {19, "anim3.idx", "anim3.mul", "Anim3"},       {20, "anim4.idx", "anim4.mul", "Anim4"},
    {21, "anim5.idx", "anim5.mul", "Anim5"},
};

TEST(IndexFamilyTable, EveryFamilyReplacesItsEntryAndAppendsItsItem) {
  for (const FamilyRow& row : kFamilyRows) {
    SCOPED_TRACE(row.word);
    TestPatcher p;
    p.Cache();
    p.WriteGameFile(row.index_file, Entry(0, 3, 1) + Entry(3, 2, 2));
    p.WriteGameFile(row.data_file, "AAABB");
    const TIndexFamily* family = FindIndexFamily(row.file_id);
    ASSERT_NE(family, nullptr);

    LogMark log(p);
    auto patch = PayloadStream("hello" + kTail);
    ApplyIndexFamily(p.Window(), *family, Header(12, 5, 77, row.file_id), *patch);

    EXPECT_EQ(patch->Position(), 5);
    EXPECT_EQ(FlushedGameFile(p, row.index_file), Entry(0, 3, 1) + Entry(5, 5, 77));
    EXPECT_EQ(p.ReadGameFile(row.data_file), "AAABBhello");
    EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Patche " + row.word + ". Index: 1", row.word + " Fertig"}));
  }
}

TEST(IndexFamilyTable, OtherKindsAreNoFamily) {
  // 258 is 256 + 2: the lookup has to compare the full id, since matching on the low byte alone
  // would find the art family.
  for (int32_t id : {0, 6, 7, 8, 10, 11, 13, 15, 17, 22, 25, 26, 258, -1}) EXPECT_EQ(FindIndexFamily(id), nullptr) << id;
}

class ArtRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Cache();
    p_.WriteGameFile("artidx.mul", Entry(0, 4, 0) + Entry(4, 2, 9));
    p_.WriteGameFile("art.mul", "OLD1OL");
  }
  void Apply(int32_t position, int32_t length, int32_t extra, TStream& patch) {
    ApplyIndexFamily(p_.Window(), *FindIndexFamily(kArt), Header(position, length, extra, kArt), patch);
  }
  TestPatcher p_;
};

// 24 is exactly the size of the index file, the boundary at which the entry extends the file and
// no filler is needed.
TEST_F(ArtRecord, PositionAtTheEndAppendsTheEntryWithoutFill) {
  auto patch = PayloadStream("xyz");
  Apply(24, 3, 5, *patch);
  EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"), Entry(0, 4, 0) + Entry(4, 2, 9) + Entry(6, 3, 5));
  EXPECT_EQ(p_.ReadGameFile("art.mul"), "OLD1OLxyz");
}

// The file ends at 24 and the entry belongs at 60, so the slots at 24, 36 and 48 are filled first.
// The logged index is 60 / 12 = 5.
TEST_F(ArtRecord, PositionBeyondTheEndFillsWithEmptyEntries) {
  LogMark log(p_);
  auto patch = PayloadStream("xyz" + kTail);
  Apply(60, 3, 5, *patch);
  EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"),
            Entry(0, 4, 0) + Entry(4, 2, 9) + EmptyEntry() + EmptyEntry() + EmptyEntry() + Entry(6, 3, 5));
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Patche Art. Index: 5", "Art Fertig"}));
  EXPECT_EQ(patch->Position(), 3);
}

TEST_F(ArtRecord, PositionNotAMultipleOfTwelveIsWrittenAtThatByte) {
  // 40 > 24: entries at 24 and 36 fill the file to 48, the entry lands at byte 40.
  LogMark log(p_);
  auto patch = PayloadStream("q");
  Apply(40, 1, 0, *patch);
  const std::string index = FlushedGameFile(p_, "artidx.mul");
  // The entry starting at byte 40 ends at 52, four bytes beyond the filled part.
  ASSERT_EQ(index.size(), 52u);
  // Bytes 24 to 39 still show filler: one full empty entry and the first 4 bytes of the second.
  // The other 8 bytes of that second one were overwritten by the new entry.
  EXPECT_EQ(index.substr(24, 16), EmptyEntry() + std::string(4, '\xFF'));
  EXPECT_EQ(index.substr(40), Entry(6, 1, 0));
  // The logged index is the integer quotient, 40 / 12 = 3, even though the write does not start on
  // an entry boundary.
  EXPECT_EQ(log.NewLines().front(), "Patche Art. Index: 3");
}

// Items are appended and never overwritten in place. "OLD1" stays in the data file, and only the
// index stops pointing to it.
TEST_F(ArtRecord, ReplacingAnEntryLeavesTheOldItemUnreferenced) {
  auto patch = PayloadStream("NEW");
  Apply(0, 3, 1, *patch);
  EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"), Entry(6, 3, 1) + Entry(4, 2, 9));
  EXPECT_EQ(p_.ReadGameFile("art.mul"), "OLD1OLNEW");
}

// Both calls read from one stream. The first takes "ab" and stores it at offset 6, the second
// takes "cde" and stores it at offset 8, so the entry ends up with the second item.
TEST_F(ArtRecord, TheSameEntryTwiceAppendsTheItemTwice) {
  auto patch = PayloadStream("abcde");
  Apply(12, 2, 0, *patch);
  Apply(12, 3, 0, *patch);
  EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"), Entry(0, 4, 0) + Entry(8, 3, 0));
  EXPECT_EQ(p_.ReadGameFile("art.mul"), "OLD1OLabcde");
}

// The entry is still written with the current end of the data file, 6, as its offset, and with the
// length exactly as given, so -1 is stored as -1.
TEST_F(ArtRecord, LengthZeroOrNegativeWritesTheEntryAndConsumesNothing) {
  for (int32_t length : {0, -1}) {
    SCOPED_TRACE(length);
    auto patch = PayloadStream(kTail);
    Apply(12, length, 3, *patch);
    EXPECT_EQ(patch->Position(), 0);
    EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"), Entry(0, 4, 0) + Entry(6, length, 3));
    EXPECT_EQ(p_.ReadGameFile("art.mul"), "OLD1OL");
  }
}

TEST_F(ArtRecord, NegativePositionIsRefusedBeforeAnythingIsWritten) {
  auto patch = PayloadStream("xyz");
  EXPECT_EQ(ThrowMessage([&] { Apply(-12, 3, 0, *patch); }),
            "Patch record refused: negative index position -12 for artidx.mul");
  EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"), Entry(0, 4, 0) + Entry(4, 2, 9));
  EXPECT_EQ(p_.ReadGameFile("art.mul"), "OLD1OL");
}

// Position 60 would need filler entries. That the index keeps its 24 bytes shows that the payload
// length is checked before the fill starts.
TEST_F(ArtRecord, CutPayloadIsRefusedWithNothingWritten) {
  auto patch = PayloadStream(std::string(120, 'x'));
  EXPECT_EQ(ThrowMessage([&] { Apply(60, 500, 0, *patch); }),
            "Patch record cut short: art item of 500 bytes, 120 present");
  EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"), Entry(0, 4, 0) + Entry(4, 2, 9));
  EXPECT_EQ(p_.ReadGameFile("art.mul"), "OLD1OL");
}

TEST_F(ArtRecord, MissingDataFileWritesNothing) {
  ::unlink((p_.GameDir() + "art.mul").c_str());
  auto patch = PayloadStream("xyz");
  EXPECT_EQ(ThrowMessage([&] { Apply(36, 3, 0, *patch); }), "Cannot open file " + p_.GameDir() + "art.mul");
  EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"), Entry(0, 4, 0) + Entry(4, 2, 9));
}

// A data file past 2 GiB (sparse, so it costs no disk): an item at its end could not be
// named by a 32-bit offset, so the record is refused before the index is touched.
TEST_F(ArtRecord, AnItemThatWouldStartBeyondTwoGiBIsRefused) {
  const std::string data = p_.GameDir() + "art.mul";
  struct Case {
    int64_t size;
    bool refused;
  };
  for (const Case& c : {Case{2147483647, false}, Case{2147483648, true}, Case{4294967396, true}}) {
    SCOPED_TRACE(c.size);
    p_.Cache().CloseAll();
    p_.WriteGameFile("artidx.mul", Entry(0, 4, 0) + Entry(4, 2, 9));
    ASSERT_EQ(::truncate(data.c_str(), c.size), 0);
    auto patch = PayloadStream("xyz");
    if (c.refused) {
      EXPECT_EQ(ThrowMessage([&] { Apply(36, 3, 0, *patch); }),
                "Patch record refused: art.mul has " + std::to_string(c.size) +
                    " bytes, and an index entry cannot name an item that starts beyond 2 GiB");
      EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"), Entry(0, 4, 0) + Entry(4, 2, 9));
      EXPECT_EQ(FileSize(data), c.size);
    } else {
      Apply(36, 3, 0, *patch);
      EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"),
                Entry(0, 4, 0) + Entry(4, 2, 9) + EmptyEntry() + Entry(2147483647, 3, 0));
      EXPECT_EQ(ReadAt(data, c.size, 3), "xyz");
    }
  }
}

// Whole-file records ----------------------------------------------------------------------

std::string NameField(const std::string& name) {
  std::string field = name;
  // Pads a short name with NUL bytes to the fixed field width, and would cut a longer one to 30.
  field.resize(30, '\0');
  return field;
}

// Takes the name field as raw bytes, not as a name, so that tests can pass fields without a NUL or
// with bytes behind it.
std::string WholeFilePayload(const std::string& name_field, const std::string& content) {
  return name_field + content;
}

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override { p_.Cache(); }
  void Apply(const std::string& payload, int32_t length) {
    patch_ = PayloadStream(payload + kTail);
    ApplyWholeFile(p_.Window(), Header(0, length, 0, 0), *patch_);
  }
  std::string Path(const std::string& name) const { return p_.GameDir() + name; }
  TestPatcher p_;
  std::unique_ptr<TMemoryStream> patch_;
};

// The new content is shorter than the old, so bytes left over from the old file would show up.
// Position 33 is the 30-byte name field plus 3 bytes of content.
TEST_F(WholeFile, WritesTheFileAndLogsItsSteps) {
  p_.WriteGameFile("verdata.mul", "old content");
  LogMark log(p_);
  Apply(WholeFilePayload(NameField("verdata.mul"), "new"), 3);
  EXPECT_EQ(p_.ReadGameFile("verdata.mul"), "new");
  EXPECT_EQ(patch_->Position(), 33);
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Erstelle MemoryStream", "Speichere MemoryStream nach verdata.mul",
                                                      "Index fertig"}));
}

TEST_F(WholeFile, ReplacedFileKeepsItsPermissions) {
  struct Case {
    const char* name;
    mode_t mode;
  };
  for (const Case& c : {Case{"client.sh", 0755}, Case{"readme.txt", 0640}, Case{"locked.cfg", 0400}}) {
    SCOPED_TRACE(c.name);
    p_.WriteGameFile(c.name, "old");
    ASSERT_EQ(::chmod(Path(c.name).c_str(), c.mode), 0);
    Apply(WholeFilePayload(NameField(c.name), "#!/bin/sh\n"), 10);
    struct stat st;
    ASSERT_EQ(::stat(Path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(p_.ReadGameFile(c.name), "#!/bin/sh\n");
  }
  // A file that was not there gets the default mode of a new file.
  Apply(WholeFilePayload(NameField("new.txt"), "n"), 1);
  struct stat st;
  ASSERT_EQ(::stat(Path("new.txt").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// 26 letters and ".mul" fill the field completely. The name must then end at the field width, not
// at the next NUL, or it would run into the content.
TEST_F(WholeFile, NameFieldWithoutNulGivesThirtyCharacters) {
  const std::string name = "abcdefghijklmnopqrstuvwxyz.mul";
  ASSERT_EQ(name.size(), 30u);
  Apply(WholeFilePayload(name, "x"), 1);
  EXPECT_EQ(p_.ReadGameFile(name), "x");
  EXPECT_EQ(patch_->Position(), 31);
}

TEST_F(WholeFile, NulInsideTheFieldEndsTheName) {
  std::string field = NameField("map5.mul");
  field.replace(10, 3, "zzz");
  Apply(WholeFilePayload(field, "m5"), 2);
  EXPECT_EQ(p_.ReadGameFile("map5.mul"), "m5");
  EXPECT_EQ(FolderNames(p_.GameDir()), (std::vector<std::string>{"map5.mul"}));
}

// A negative length counts as zero: the old content is gone, and the stream stands right behind
// the 30-byte name.
TEST_F(WholeFile, LengthZeroOrNegativeMakesAnEmptyFileAndConsumesTheNameOnly) {
  for (int32_t length : {0, -5}) {
    SCOPED_TRACE(length);
    p_.WriteGameFile("multi.idx", "something");
    Apply(NameField("multi.idx"), length);
    EXPECT_TRUE(Exists(Path("multi.idx")));
    EXPECT_EQ(p_.ReadGameFile("multi.idx"), "");
    EXPECT_EQ(patch_->Position(), 30);
  }
}

// A refused name is no error. Its 4 content bytes are still consumed (30 + 4 = 34), so the
// following record is found at the right place.
TEST_F(WholeFile, NamesThatCouldLeaveTheGameFolderAreSkippedWithTheirPayload) {
  // The list covers rooted names, colons, and ".." at the start, in the middle and at the end,
  // with both separators. The folder "sub" exists so that paths through it would resolve if they
  // were used.
  const char* names[] = {"\\evil.mul", "/evil.mul",     "C:evil.mul",    "evil.mul:x",    "..\\evil.mul",
                         "../evil.mul", "sub\\..\\evil.mul", "sub/../evil.mul", "..",           "sub/..",
                         "sub\\.."};
  ::mkdir(Path("sub").c_str(), 0755);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    LogMark log(p_);
    Apply(WholeFilePayload(NameField(name), "EVIL"), 4);
    EXPECT_EQ(patch_->Position(), 34);
    EXPECT_TRUE(log.NewLines().empty());
  }
  EXPECT_FALSE(Exists(Path("evil.mul")));
  EXPECT_FALSE(Exists(Path("../evil.mul")));
  EXPECT_FALSE(Exists("/evil.mul"));
}

TEST_F(WholeFile, SkippedNameWithCutPayloadIsAnError) {
  patch_ = PayloadStream(WholeFilePayload(NameField("../evil.mul"), "EV"));
  EXPECT_EQ(ThrowMessage([&] { ApplyWholeFile(p_.Window(), Header(0, 4, 0, 0), *patch_); }),
            "Patch record cut short: file ../evil.mul of 4 bytes, 2 present");
}

TEST_F(WholeFile, SubfolderNamesWithEitherSeparator) {
  ::mkdir(Path("data").c_str(), 0755);
  for (const std::string name : {"data\\one.mul", "data/two.mul"}) {
    SCOPED_TRACE(name);
    LogMark log(p_);
    Apply(WholeFilePayload(NameField(name), "sub"), 3);
    // The log shows the name as the record spells it, even where the path on disk uses the other
    // separator.
    EXPECT_EQ(log.NewLines().at(1), "Speichere MemoryStream nach " + name);
  }
  EXPECT_EQ(ReadFile(Path("data/one.mul")), "sub");
  EXPECT_EQ(ReadFile(Path("data/two.mul")), "sub");
  // On POSIX a backslash is an ordinary character in a file name, so without conversion a file
  // with this literal name would appear in the game folder.
  EXPECT_FALSE(Exists(Path("data\\one.mul")));
}

// Subfolders are not created on demand; a record that names a missing one fails, and the message
// keeps the record's own spelling.
TEST_F(WholeFile, MissingSubfolderIsACreationError) {
  EXPECT_EQ(ThrowMessage([&] { Apply(WholeFilePayload(NameField("nosub\\x.mul"), "abc"), 3); }),
            "Cannot create file " + p_.GameDir() + "nosub\\x.mul");
  EXPECT_FALSE(DirectoryExists(Path("nosub")));
}

TEST_F(WholeFile, EmptyNameNamesTheGameFolderAndFails) {
  EXPECT_EQ(ThrowMessage([&] { Apply(NameField(""), 0); }), "Cannot create file " + p_.GameDir());
}

TEST_F(WholeFile, CachedFileIsClosedReplacedAndReopenedByALaterRecord) {
  p_.WriteGameFile("artidx.mul", "");
  p_.WriteGameFile("art.mul", "OLDART");
  auto art = PayloadStream("ab");
  ApplyIndexFamily(p_.Window(), *FindIndexFamily(kArt), Header(0, 2, 0, kArt), *art);
  ASSERT_EQ(p_.Cache().Count(), 2u);

  Apply(WholeFilePayload(NameField("art.mul"), "NEW"), 3);
  EXPECT_EQ(p_.Cache().Count(), 1u);
  EXPECT_EQ(p_.ReadGameFile("art.mul"), "NEW");

  auto again = PayloadStream("cd");
  ApplyIndexFamily(p_.Window(), *FindIndexFamily(kArt), Header(12, 2, 0, kArt), *again);
  EXPECT_EQ(FlushedGameFile(p_, "art.mul"), "NEWcd");
  EXPECT_EQ(p_.ReadGameFile("artidx.mul"), Entry(6, 2, 0) + Entry(3, 2, 0));
}

TEST_F(WholeFile, OtherLetterCaseOfAHeldFileCannotBeReplaced) {
  // The second name is a link to the same file, as on a file system that ignores letter case.
  p_.WriteGameFile("art.mul", "HELD");
  p_.Cache().GetStream("art.mul");
  ASSERT_EQ(::link(Path("art.mul").c_str(), Path("ART.MUL").c_str()), 0);
  EXPECT_EQ(ThrowMessage([&] { Apply(WholeFilePayload(NameField("ART.MUL"), "NEW"), 3); }),
            "Cannot create file " + p_.GameDir() + "ART.MUL");
  // The cache still holds its one file: the other spelling did not match the held name, so nothing
  // was closed, and the failed creation left the content alone.
  EXPECT_EQ(p_.Cache().Count(), 1u);
  EXPECT_EQ(FlushedGameFile(p_, "art.mul"), "HELD");
  EXPECT_EQ(p_.ReadGameFile("ART.MUL"), "HELD");
}

TEST_F(WholeFile, CutPayloadIsFoundBeforeTheOldFileIsTouched) {
  p_.WriteGameFile("art.mul", "KEEP");
  p_.Cache().GetStream("art.mul");
  patch_ = PayloadStream(WholeFilePayload(NameField("art.mul"), std::string(120, 'n')));
  EXPECT_EQ(ThrowMessage([&] { ApplyWholeFile(p_.Window(), Header(0, 500, 0, 0), *patch_); }),
            "Patch record cut short: file art.mul of 500 bytes, 120 present");
  EXPECT_EQ(p_.Cache().Count(), 1u);
  EXPECT_EQ(FlushedGameFile(p_, "art.mul"), "KEEP");
}

TEST_F(WholeFile, CutNameFieldIsAnError) {
  patch_ = PayloadStream("short");
  EXPECT_EQ(ThrowMessage([&] { ApplyWholeFile(p_.Window(), Header(0, 0, 0, 0), *patch_); }),
            "Patch record cut short: file name of 30 bytes, 5 present");
}

}  // namespace
}  // namespace kel::test
