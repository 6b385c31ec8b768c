// Tile data, radar colour and animation data records applied directly to game files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <functional>

#include "installer/records.h"
#include "platform/exception.h"
#include "support/throw_message.h"
#include "support/patch_builder.h"
#include "support/record_streams.h"

namespace kel::test {
namespace {

// Bytes of one land entry. In the file a 4-byte header precedes 32 entries, so a group takes 4 +
// 32 * 26 = 836 bytes and the 512 land groups end at 428032.
constexpr int64_t kLand = 26;
constexpr int64_t kStatic = 37;
constexpr int64_t kLandEntries = 16384;
// One static group in the file: a 4-byte header and 32 entries of 37 bytes, 4 + 1184 = 1188.
constexpr int64_t kStaticGroup = 1188;
constexpr int64_t kTiledataSize = 428032 + 512 * kStaticGroup;  // 1036288
// Bytes placed behind a payload; the position checks show that a record leaves them unread.
const std::string kTail = "NEXTHDR";

// Fills with values from 1 to 253, never zero, so a stray zero written over existing content shows
// up in a comparison.
std::string Pattern(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 13 + 5) % 253 + 1);
  return bytes;
}

std::string Filled(int64_t size, char c) { return std::string(static_cast<size_t>(size), c); }

// A payload of entries of one size, all empty but the given ones.
std::string Entries(int64_t count, int64_t size, const std::vector<std::pair<int64_t, std::string>>& set) {
  std::string bytes(static_cast<size_t>(count * size), '\0');
  for (const auto& [j, entry] : set) bytes.replace(static_cast<size_t>(j * size), entry.size(), entry);
  return bytes;
}

// Overlays bytes on the expected content, first growing it with zeros when the write reaches past
// the end, which mirrors how the records extend a file.
void Put(std::string& file, int64_t offset, const std::string& bytes) {
  if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size(), '\0');
  file.replace(static_cast<size_t>(offset), bytes.size(), bytes);
}

// Starts each test with a full-size patterned file on disk and the same bytes in file_. Tests edit
// file_ into the expected result and compare whole files, so a changed group header or
// neighbouring entry fails too.
class TiledataRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Cache();
    file_ = Pattern(kTiledataSize);
    p_.WriteGameFile("tiledata.mul", file_);
  }
  TestPatcher p_;
  std::string file_;  // the expected content of "tiledata.mul"
};

TEST_F(TiledataRecord, FixedKindWritesNonEmptyEntriesAtTheirOffsets) {
  const std::string land31 = Filled(kLand, 'a');
  const std::string land32 = Filled(kLand, 'b');
  const std::string static0 = Filled(kStatic, 'c');
  const std::string static16383 = Filled(kStatic, 'd');
  // The payload packs entries without group headers, all land entries first and then all static
  // ones.
  auto patch = PayloadStream(Entries(kLandEntries, kLand, {{31, land31}, {32, land32}}) +
                             Entries(16384, kStatic, {{0, static0}, {16383, static16383}}) + kTail);
  LogMark log(p_);
  ApplyTiledata(p_.Window(), Header(0, 0, 0, 7), *patch);

  // 16384 * 26 + 16384 * 37 = 1032192, the end of the payload and the start of the tail.
  EXPECT_EQ(patch->Position(), 1032192);
  // Entry 31 is the last of group 0: 4 + 31 * 26 = 810. Entry 32 opens group 1 behind a second
  // header: 8 + 32 * 26 = 840.
  Put(file_, 810, land31);
  Put(file_, 840, land32);
  Put(file_, 428036, static0);
  // Entry 16383 lies in the last of the 512 groups, so 512 headers of 4 bytes precede it.
  Put(file_, 428032 + 16383 * kStatic + 512 * 4, static16383);
  EXPECT_EQ(FlushedGameFile(p_, "tiledata.mul"), file_);
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Patche Landtiles", "Patche Statictiles", "Tiledata Fertig"}));
}

// In a land entry, bytes 0 to 5 are data and the name starts at byte 6; in a static entry, the
// data ends at byte 16 and the name starts at 17. One non-zero byte on either side of these
// borders decides whether the entry is written.
TEST_F(TiledataRecord, EntriesAreEmptyByTheirDataAndFirstNameByteOnly) {
  std::string name_tail_only(kLand, '\0');  // later name bytes do not count
  name_tail_only[7] = 'X';
  std::string name_only(kLand, '\0');  // a name makes an entry
  name_only[6] = 'N';
  std::string texture_only(kLand, '\0');
  texture_only[5] = 1;
  std::string static_tail_only(kStatic, '\0');
  static_tail_only[36] = 'Y';
  std::string static_name(kStatic, '\0');
  static_name[17] = 'S';
  std::string static_data(kStatic, '\0');
  static_data[16] = 2;
  auto patch = PayloadStream(Entries(kLandEntries, kLand, {{0, name_tail_only}, {1, name_only}, {2, texture_only}}) +
                             Entries(16384, kStatic, {{0, static_tail_only}, {1, static_name}, {2, static_data}}));
  ApplyTiledata(p_.Window(), Header(0, 0, 0, 7), *patch);

  // Entry 0 of both kinds is missing from the expected edits, because a non-zero byte later in the
  // name leaves it empty.
  Put(file_, 1 * kLand + 4, name_only);
  Put(file_, 2 * kLand + 4, texture_only);
  Put(file_, 428036 + 1 * kStatic, static_name);
  Put(file_, 428036 + 2 * kStatic, static_data);
  EXPECT_EQ(FlushedGameFile(p_, "tiledata.mul"), file_);
}

TEST_F(TiledataRecord, FixedKindWithCutPayloadWritesNothing) {
  // The land part is complete at 16384 * 26 = 425984 bytes and holds a non-empty entry. The file
  // must still stay unchanged, so the whole length has to be checked before the first write.
  auto patch = PayloadStream(Entries(kLandEntries, kLand, {{0, Filled(kLand, 'z')}}));
  EXPECT_EQ(ThrowMessage([&] { ApplyTiledata(p_.Window(), Header(0, 0, 0, 7), *patch); }),
            "Patch record cut short: tiledata of 1032192 bytes, 425984 present");
  EXPECT_EQ(FlushedGameFile(p_, "tiledata.mul"), file_);
}

TEST_F(TiledataRecord, VariableKindAppendsZeroGroupsUpToItsEntry) {
  const std::string entry = Filled(kStatic, 'g');
  const int64_t groups = 700;  // entries of groups 601 to 699 are empty and append nothing
  // This kind carries a 32-bit group count between the land and static entries, and the static
  // part holds 32 entries for each group.
  auto patch = PayloadStream(Entries(kLandEntries, kLand, {{31, Filled(kLand, 'l')}}) + Le32(groups) +
                             Entries(groups * 32, kStatic, {{600 * 32, entry}}) + kTail);
  LogMark log(p_);
  ApplyVariableTiledata(p_.Window(), Header(0, 0, 0, 17), *patch);

  // 425984 bytes of land and 4 of the count make 425988; the empty entries after group 600 are
  // consumed as well.
  EXPECT_EQ(patch->Position(), 425988 + groups * 32 * kStatic);
  Put(file_, 810, Filled(kLand, 'l'));
  // The file has static groups 0 to 511, so reaching group 600 takes 600 - 511 = 89 more.
  file_ += std::string(89 * kStaticGroup, '\0');
  // 428032 + 600 * 1188 + 4 = 1140836, the first entry of group 600 behind its header.
  Put(file_, 1140836, entry);
  const std::string result = FlushedGameFile(p_, "tiledata.mul");
  EXPECT_EQ(result.size(), static_cast<size_t>(kTiledataSize + 89 * kStaticGroup));
  EXPECT_EQ(result, file_);
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Patche Landtiles", "Patche 22400 Statictiles", "Tiledata Fertig"}));
}

TEST_F(TiledataRecord, VariableKindEntryAtTheFileEndAppendsNoGroup) {
  // The cut keeps the 4-byte header of static group 0, so the file size equals the offset of its
  // first entry. The entry is then appended as 37 bytes, without a zero group before it.
  p_.WriteGameFile("tiledata.mul", file_.substr(0, 428036));  // static entry 0 lies at the end
  const std::string entry = Filled(kStatic, 'e');
  auto patch = PayloadStream(Entries(kLandEntries, kLand, {}) + Le32(1) + Entries(32, kStatic, {{0, entry}}));
  ApplyVariableTiledata(p_.Window(), Header(0, 0, 0, 17), *patch);
  EXPECT_EQ(FlushedGameFile(p_, "tiledata.mul"), file_.substr(0, 428036) + entry);
}

TEST_F(TiledataRecord, VariableKindWithoutGroupsPatchesTheLandOnly) {
  // The logged count is the group count times 32 in 32-bit arithmetic.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "Patche 0 Statictiles"}, {-1, "Patche -32 Statictiles"}, {INT32_MIN, "Patche 0 Statictiles"}};
  std::string expected = file_;
  // The last land entry starts at 425958 + 2048 = 428006 and ends exactly at 428032, where the
  // static groups begin.
  Put(expected, 16383 * kLand + 512 * 4, Filled(kLand, 'q'));
  for (const auto& [groups, line] : cases) {
    SCOPED_TRACE(groups);
    // Restores the unpatched content, so that a write left over from the previous case cannot
    // satisfy this one.
    p_.WriteGameFile("tiledata.mul", file_);
    auto patch = PayloadStream(Entries(kLandEntries, kLand, {{16383, Filled(kLand, 'q')}}) + Le32(groups) + kTail);
    LogMark log(p_);
    ApplyVariableTiledata(p_.Window(), Header(0, 0, 0, 17), *patch);
    EXPECT_EQ(patch->Position(), 425988);
    EXPECT_EQ(FlushedGameFile(p_, "tiledata.mul"), expected);
    EXPECT_EQ(log.NewLines().at(1), line);
  }
}

TEST_F(TiledataRecord, VariableKindRefusesBadGroupCountsAndCutPayloads) {
  // The non-empty first entry would change the file if any land were written before the payload is
  // refused.
  const std::string land = Entries(kLandEntries, kLand, {{0, Filled(kLand, 'w')}});
  struct Bad {
    std::string payload;
    std::string message;
  };
  // 67108864 groups of 32 entries make 2147483648, one more than a signed 32-bit integer holds.
  // Two groups need 425988 + 2 * 1184 = 428356 bytes, but one group is present. The last payload
  // ends before the count, so the length reported covers just the land and the count.
  const Bad cases[] = {
      {land + Le32(0x04000000), "Patch record refused: tiledata group count 67108864 too large"},
      {land + Le32(2) + Entries(32, kStatic, {}),
       "Patch record cut short: variable length tiledata of 428356 bytes, 427172 present"},
      {land.substr(0, 1000), "Patch record cut short: variable length tiledata of 425988 bytes, 1000 present"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.message);
    auto patch = PayloadStream(c.payload);
    EXPECT_EQ(ThrowMessage([&] { ApplyVariableTiledata(p_.Window(), Header(0, 0, 0, 17), *patch); }), c.message);
    EXPECT_EQ(FlushedGameFile(p_, "tiledata.mul"), file_);
  }
}

// Fixture for the files that are small enough for each test to write its own content.
class SmallFileRecord : public ::testing::Test {
 protected:
  void SetUp() override { p_.Cache(); }
  TestPatcher p_;
};

TEST_F(SmallFileRecord, RadarColoursOfZeroAreSkipped) {
  p_.WriteGameFile("radarcol.mul", "\x11\x22\x33\x44\x55\x66");
  auto patch = PayloadStream(Le16(0) + Le16(7) + kTail);
  LogMark log(p_);
  ApplyRadarcol(p_.Window(), Header(0, 4, 0, 8), *patch);
  EXPECT_EQ(patch->Position(), 4);
  // The zero colour leaves bytes 0 and 1 alone; colour 7 goes to bytes 2 and 3, low byte first.
  EXPECT_EQ(FlushedGameFile(p_, "radarcol.mul"), std::string("\x11\x22\x07\x00\x55\x66", 6));
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Patche Radarcol", "Radarcol Fertig"}));
}

TEST_F(SmallFileRecord, RadarColoursBeyondTheEndExtendTheFile) {
  p_.WriteGameFile("radarcol.mul", "\x11\x22");
  // The third colour belongs at offset 4, past the 2-byte file. The skipped second colour leaves a
  // gap at bytes 2 and 3, which reads as zeros.
  auto patch = PayloadStream(Le16(0) + Le16(0) + Le16(0x0809));
  ApplyRadarcol(p_.Window(), Header(0, 6, 0, 8), *patch);
  EXPECT_EQ(FlushedGameFile(p_, "radarcol.mul"), std::string("\x11\x22\x00\x00\x09\x08", 6));
}

TEST_F(SmallFileRecord, RadarcolWithoutColoursReadsNothing) {
  p_.WriteGameFile("radarcol.mul", "\x11\x22");
  // The odd negative length -3 is not refused as odd: lengths of zero or below mean no colours,
  // yet both log lines still appear.
  for (int32_t length : {0, -2, -3}) {
    SCOPED_TRACE(length);
    auto patch = PayloadStream(Le16(5));
    LogMark log(p_);
    ApplyRadarcol(p_.Window(), Header(0, length, 0, 8), *patch);
    EXPECT_EQ(patch->Position(), 0);
    EXPECT_EQ(log.NewLines().size(), 2u);
  }
  EXPECT_EQ(FlushedGameFile(p_, "radarcol.mul"), "\x11\x22");
}

TEST_F(SmallFileRecord, RadarcolRefusesOddAndCutPayloads) {
  p_.WriteGameFile("radarcol.mul", "\x11\x22\x33\x44");
  // All 3 bytes are present, so the odd length alone causes the refusal.
  auto odd = PayloadStream(Le16(5) + "x");
  EXPECT_EQ(ThrowMessage([&] { ApplyRadarcol(p_.Window(), Header(0, 3, 0, 8), *odd); }), "Patch record refused: odd radarcol length 3");
  auto cut = PayloadStream(Le16(5));
  EXPECT_EQ(ThrowMessage([&] { ApplyRadarcol(p_.Window(), Header(0, 4, 0, 8), *cut); }),
            "Patch record cut short: radarcol colours of 4 bytes, 2 present");
  EXPECT_EQ(FlushedGameFile(p_, "radarcol.mul"), "\x11\x22\x33\x44");
}

TEST_F(SmallFileRecord, AnimdataReplacesBytesAtItsPosition) {
  p_.WriteGameFile("animdata.mul", "0123456789");
  auto patch = PayloadStream("abc" + kTail);
  LogMark log(p_);
  ApplyAnimdata(p_.Window(), Header(4, 3, 0, 26), *patch);
  EXPECT_EQ(patch->Position(), 3);
  EXPECT_EQ(FlushedGameFile(p_, "animdata.mul"), "0123abc789");
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Patche Animdata.", "Animdata Fertig"}));
}

TEST_F(SmallFileRecord, AnimdataBeyondTheEndExtendsTheFile) {
  p_.WriteGameFile("animdata.mul", "0123");
  auto patch = PayloadStream("xy");
  // Position 10 lies 6 bytes past the end of the 4-byte file, and those 6 bytes become zeros.
  ApplyAnimdata(p_.Window(), Header(10, 2, 0, 26), *patch);
  EXPECT_EQ(FlushedGameFile(p_, "animdata.mul"), std::string("0123\0\0\0\0\0\0xy", 12));
}

TEST_F(SmallFileRecord, AnimdataOfLengthZeroWritesNothing) {
  p_.WriteGameFile("animdata.mul", "0123");
  auto patch = PayloadStream(kTail);
  LogMark log(p_);
  // Position 100 is far past the end, but without bytes to write the file does not grow.
  ApplyAnimdata(p_.Window(), Header(100, 0, 0, 26), *patch);
  EXPECT_EQ(patch->Position(), 0);
  EXPECT_EQ(FlushedGameFile(p_, "animdata.mul"), "0123");
  EXPECT_EQ(log.NewLines().size(), 2u);
}

TEST_F(SmallFileRecord, AnimdataRefusesNegativeFieldsAndCutPayloads) {
  p_.WriteGameFile("animdata.mul", "0123");
  struct Bad {
    int32_t position;
    int32_t length;
    std::string message;
  };
  // The payload holds 3 bytes, enough for the length of 2, so the second case fails on its
  // position alone.
  const Bad cases[] = {
      {0, -1, "Patch record refused: negative animdata length -1"},
      {-4, 2, "Patch record refused: negative animdata position -4"},
      {0, 10, "Patch record cut short: animdata of 10 bytes, 3 present"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.message);
    auto patch = PayloadStream("abc");
    EXPECT_EQ(ThrowMessage([&] { ApplyAnimdata(p_.Window(), Header(c.position, c.length, 0, 26), *patch); }), c.message);
  }
  EXPECT_EQ(FlushedGameFile(p_, "animdata.mul"), "0123");
}

TEST_F(SmallFileRecord, AFullDiskIsAnErrorWithThePlatformsMessage) {
  // Writes to /dev/full fail with "no space left" on Linux, which imitates a full disk through the
  // normal file name.
  ASSERT_EQ(::symlink("/dev/full", (p_.GameDir() + "animdata.mul").c_str()), 0);
  auto patch = PayloadStream(std::string(100000, 'z'));
  try {
    ApplyAnimdata(p_.Window(), Header(0, 100000, 0, 26), *patch);
    // Buffered bytes may reach the device only on closing, so this call belongs inside the try
    // block.
    p_.Cache().CloseAll();
    FAIL() << "nothing thrown";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Disk full");
  }
}

TEST_F(SmallFileRecord, MissingFilesAreTheCacheErrorBeforeAnythingIsRead) {
  auto patch = PayloadStream(Le16(1) + Le16(2));
  EXPECT_EQ(ThrowMessage([&] { ApplyRadarcol(p_.Window(), Header(0, 4, 0, 8), *patch); }),
            "Cannot open file " + p_.GameDir() + "radarcol.mul");
  EXPECT_EQ(ThrowMessage([&] { ApplyAnimdata(p_.Window(), Header(0, 4, 0, 26), *patch); }),
            "Cannot open file " + p_.GameDir() + "animdata.mul");
  // Both records share this stream; its position still being 0 shows that neither consumed payload
  // before failing to open its file.
  EXPECT_EQ(patch->Position(), 0);
}

}  // namespace
}  // namespace kel::test
