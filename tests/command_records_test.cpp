// Command records: the dispatch by code, the jump, and that every code but the height change
// is its header alone.
#include <gtest/gtest.h>

#include <vector>

#include "installer/record_io.h"
#include "installer/records.h"
#include "platform/exception.h"
#include "support/patch_builder.h"
#include "support/record_streams.h"

namespace kel::test {
namespace {

constexpr int32_t kCommand = 10;
constexpr int32_t kArt = 2;
// Stands behind the record under test, so that a command that reads more than its own bytes shows
// in the stream position.
const std::string kNextHeader = RecordHeader(0, 0, 0, 22);

// A record loop over the stream, as the installer runs it, for the kinds used here; the
// target of the last jump.
std::optional<int32_t> ApplyRecords(TInstallContext& context, TStream& patch) {
  // Stays empty when the stream holds no jump.
  std::optional<int32_t> jump;
  while (patch.Position() < patch.Size()) {
    uint8_t bytes[16];
    patch.ReadBuffer(bytes, 16);
    const TPatchRecord record = Header(GetLe32(bytes), GetLe32(bytes + 4), GetLe32(bytes + 8),
                                       GetLe32(bytes + 12));
    if (record.FileId == kCommand) {
      // A jump does not end the loop: its target is only remembered, a later jump replaces it, and
      // a command without a target leaves it as it is.
      if (std::optional<int32_t> target = ApplyCommand(context, record, patch)) jump = target;
    }
    // The call must consume the record's payload, or the next pass would read payload bytes as a
    // header.
    if (const TIndexFamily* family = FindIndexFamily(record.FileId)) {
      ApplyIndexFamily(context, *family, record, patch);
    }
  }
  return jump;
}

class CommandRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Cache();
    // A start value that no command sets by itself, so that a change of the current patch shows.
    p_.Window().FCurrentPatch = 41;
  }
  TestPatcher p_;
};

TEST_F(CommandRecord, CodesWithoutActionLogOnlyTheirTagAndConsumeNothing) {
  struct Case {
    int32_t code;
    int32_t length;
    std::string tag;
  };
  // Length 25 is the payload size of the height change, here under code 8: the length field alone
  // must not make a command read anything. The codes -1 and 1000 check values far outside the used
  // ones.
  const Case cases[] = {{0, 0, "CommandTag: 0"}, {8, 25, "CommandTag: 8"}, {-1, 100, "CommandTag: -1"},
                        {1000, 0, "CommandTag: 1000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Set anew for each case, since the log keeps the lines of the cases before it.
    LogMark log(p_);
    const int processed = p_.Ui().ProcessCount;
    auto patch = PayloadStream(kNextHeader);
    ApplyCommand(p_.Window(), Header(7, c.length, c.code, kCommand), *patch);
    EXPECT_EQ(patch->Position(), 0);
    EXPECT_EQ(log.NewLines(), std::vector<std::string>{c.tag});
    EXPECT_EQ(p_.Ui().ProcessCount, processed);
    EXPECT_EQ(p_.Window().FCurrentPatch, 41);
    EXPECT_TRUE(p_.MemoLines().empty());
  }
}

TEST_F(CommandRecord, JumpSetsTheCurrentPatchAsItComes) {
  // The same patch, one ahead, one behind, a negative number and the largest 32-bit number: the
  // target comes back unchanged, without a range check. The length of 99 in the header is ignored.
  for (int32_t target : {41, 57, 3, -7, 0x7FFFFFFF}) {
    SCOPED_TRACE(target);
    LogMark log(p_);
    auto patch = PayloadStream(kNextHeader);
    EXPECT_EQ(ApplyCommand(p_.Window(), Header(target, 99, 6, kCommand), *patch), target);
    EXPECT_EQ(patch->Position(), 0);
    EXPECT_EQ(log.NewLines(),
              (std::vector<std::string>{"CommandTag: 6", "Springe zu Patch: " + std::to_string(target)}));
    EXPECT_EQ(p_.Ui().ProcessCount, 0);
  }
}

// The stream is jump to 60, art record, jump to 12, art record. Both art records must be applied
// although a jump stands before each, and the result is 12, the later target.
TEST_F(CommandRecord, RecordsBehindJumpsAreAppliedAndTheLastJumpWins) {
  p_.WriteGameFile("artidx.mul", IndexEntryBytes(0, 2, 0));
  p_.WriteGameFile("art.mul", "AA");
  const std::string stream = RecordHeader(60, 0, 6, kCommand) + RecordHeader(0, 3, 1, kArt) + "NEW" +
                             RecordHeader(12, 5, 6, kCommand) + RecordHeader(12, 2, 2, kArt) + "XY";
  auto patch = PayloadStream(stream);
  EXPECT_EQ(ApplyRecords(p_.Window(), *patch), 12);
  // The first field of an art record is a byte position in the index, so 0 and 12 are the first
  // two entries of 12 bytes. The data goes behind the old "AA": "NEW" at offset 2 with length 3,
  // then "XY" at offset 5 with length 2.
  EXPECT_EQ(FlushedGameFile(p_, "artidx.mul"), IndexEntryBytes(2, 3, 1) + IndexEntryBytes(5, 2, 2));
  EXPECT_EQ(p_.ReadGameFile("art.mul"), "AANEWXY");
}

TEST_F(CommandRecord, ReindexCodesConsumeNothingWhateverTheirLength) {
  // The entry points at offset 1, length 2, so the "x" in front belongs to no entry. The reindex
  // drops that byte and moves the entry to offset 0, while its last field, 5, stays.
  p_.WriteGameFile("gumpidx.mul", IndexEntryBytes(1, 2, 5));
  p_.WriteGameFile("gumpart.mul", "xAB");
  auto patch = PayloadStream(kNextHeader);
  // The header announces 500 bytes that are not there; reading them would move the position
  // checked below.
  ApplyCommand(p_.Window(), Header(0, 500, 2, kCommand), *patch);
  EXPECT_EQ(patch->Position(), 0);
  EXPECT_EQ(p_.ReadGameFile("gumpidx.mul"), IndexEntryBytes(0, 2, 5));
  EXPECT_EQ(p_.ReadGameFile("gumpart.mul"), "AB");
  EXPECT_EQ(p_.MemoLines(), (std::vector<std::string>{"Reindexing Gumps.", "Reinidizieren von Gumps Fertig"}));
}

TEST_F(CommandRecord, HeightChangeConsumesItsPayload) {
  // Four 32-bit numbers, one byte, a 16-bit number, two bytes and a 32-bit number: 16 + 1 + 2 + 2
  // + 4 = 25 bytes. The "CH:" log line shows the fields in this order.
  const std::string payload = Le32(0) + Le32(0) + Le32(-1) + Le32(0) + std::string(1, '\0') + Le16(64) +
                              std::string(2, '\0') + Le32(1);
  ASSERT_EQ(payload.size(), 25u);
  LogMark log(p_);
  auto patch = PayloadStream(payload + kNextHeader);
  // The header gives length 0, yet 25 bytes are consumed: the code decides the payload size, not
  // the length field.
  ApplyCommand(p_.Window(), Header(0, 0, 7, kCommand), *patch);
  EXPECT_EQ(patch->Position(), 25);
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"CommandTag: 7", "CH: 0,0 -1,0 0 64 0 0 1", "Fertig"}));
}

TEST_F(CommandRecord, ReindexFailureLeavesTheTagLineAndPassesOut) {
  auto patch = PayloadStream(kNextHeader);
  try {
    // The test writes no sound files, so the reindex fails at opening the index. The exception
    // must reach the caller with its message unchanged.
    ApplyCommand(p_.Window(), Header(0, 0, 3, kCommand), *patch);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + p_.GameDir() + "soundidx.mul");
  }
  // The tag is logged before the command's work starts, so the log names the command that failed.
  EXPECT_EQ(RecordLogLines(p_).front(), "CommandTag: 3");
}

}  // namespace
}  // namespace kel::test
