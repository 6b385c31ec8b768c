// The height change command: exactly the tiles of the rectangle change, in the ground and
// in the statics, with the 8-bit wrap of heights; rectangles that do not fit the map's files
// are refused before anything changes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "installer/records.h"
#include "platform/exception.h"
#include "support/throw_message.h"
#include "support/patch_builder.h"
#include "support/record_streams.h"

namespace kel::test {
namespace {

constexpr int kHeight = 1600;  // 200 blocks per column
constexpr int kBlocksPerColumn = kHeight / 8;
constexpr int kColumns = 2;   // tiles x 0 to 15
// Blocks have the numbers 0 to 399, so a tile with x 16 needs block 400, one past the end.
constexpr int kBlocks = kColumns * kBlocksPerColumn;

// The tests fill this with brace lists, so the order of the fields matters; it is also the order
// of the payload. The defaults switch on both ground and statics, so a case names only what it
// varies.
struct Ch {
  int32_t x1, y1, x2, y2;
  uint8_t map = 2;
  uint16_t height = kHeight;
  uint8_t terrain = 1, statics = 1;
  int32_t delta = 1;
};

// Four corner values of 4 bytes, then 1 + 2 + 1 + 1 bytes and a delta of 4 make 25 bytes, which is
// what the command must consume.
std::string Payload(const Ch& c) {
  return Le32(c.x1) + Le32(c.y1) + Le32(c.x2) + Le32(c.y2) + std::string(1, static_cast<char>(c.map)) +
         Le16(c.height) + std::string(1, static_cast<char>(c.terrain)) + std::string(1, static_cast<char>(c.statics)) +
         Le32(c.delta);
}

// Blocks are numbered down a column before the next column begins: tile (10,20) lies in block 10 /
// 8 * 200 + 20 / 8 = 202.
int64_t Block(int x, int y) { return x / 8 * kBlocksPerColumn + y / 8; }
// A block takes 196 bytes: 4 ahead of the cells, then 64 cells of 3 bytes, row by row, with the
// height in the third byte. For tile (10,20) that is 202 * 196 + 4 + (4 * 8 + 2) * 3 + 2 = 39700.
int64_t CellZ(int x, int y) { return Block(x, y) * 196 + 4 + (y % 8 * 8 + x % 8) * 3 + 2; }

// A map whose every cell has a height of its own, so that a change in the wrong place shows.
std::string PatternMap() {
  std::string map(static_cast<size_t>(kBlocks) * 196, '\0');
  // 7 and 251 share no factor, so values repeat only after 251 bytes and a write that slips to a
  // nearby byte shows.
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<char>(i * 7 % 251);
  return map;
}

// x and y count within the block, 0 to 7: an object on map tile (13,20) has x 5 and y 4.
struct Static {
  uint16_t tile;
  uint8_t x, y;
  int8_t z;
  uint16_t hue;
};

// An object takes 7 bytes, with its height at offset 4.
std::string StaticBytes(const Static& s) {
  return Le16(s.tile) + std::string{static_cast<char>(s.x), static_cast<char>(s.y), static_cast<char>(s.z)} +
         Le16(s.hue);
}

// Statics of a few blocks; every other block has an empty entry.
struct StaticsFiles {
  std::string index, data;
};
// Writes one index entry of 12 bytes per block in number order, so the entry of block b starts at
// byte 12 * b.
StaticsFiles MakeStatics(const std::map<int64_t, std::vector<Static>>& blocks) {
  StaticsFiles files;
  for (int64_t b = 0; b < kBlocks; ++b) {
    auto it = blocks.find(b);
    if (it == blocks.end()) {
      files.index += IndexEntryBytes(-1, 0, 0);
      continue;
    }
    // The start is the data size before the block's objects are appended, so the entry has to be
    // written first.
    files.index += IndexEntryBytes(static_cast<int32_t>(files.data.size()), static_cast<int32_t>(it->second.size() * 7), 0);
    for (const Static& s : it->second) files.data += StaticBytes(s);
  }
  return files;
}

class HeightChange : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Cache();
    map_ = PatternMap();
    SetStatics({});
  }
  void SetStatics(const std::map<int64_t, std::vector<Static>>& blocks) { statics_ = MakeStatics(blocks); }
  void WriteFiles() {
    p_.WriteGameFile("map2.mul", map_);
    p_.WriteGameFile("staidx2.mul", statics_.index);
    p_.WriteGameFile("statics2.mul", statics_.data);
  }
  void Run(const Ch& c) {
    patch_ = PayloadStream(Payload(c) + "NEXT");
    ChangeHeights(p_.Window(), *patch_);
  }
  std::string Flushed(const std::string& name) { return FlushedGameFile(p_, name); }
  // The map with the delta added to the cells of the tiles.
  std::string MapWith(const std::set<std::pair<int, int>>& tiles, int delta) const {
    std::string map = map_;
    for (const auto& [x, y] : tiles) map[CellZ(x, y)] = static_cast<char>(map[CellZ(x, y)] + delta);
    return map;
  }
  static std::set<std::pair<int, int>> Tiles(int x1, int y1, int x2, int y2) {
    std::set<std::pair<int, int>> tiles;
    for (int x = x1; x <= x2; ++x)
      for (int y = y1; y <= y2; ++y) tiles.insert({x, y});
    return tiles;
  }

  TestPatcher p_;
  std::string map_;
  StaticsFiles statics_;
  std::unique_ptr<TMemoryStream> patch_;
};

TEST_F(HeightChange, ExamplePayloadChangesItsEighteenTiles) {
  // The objects of each pair share a block, so only their coordinates tell them apart: 10 % 8 = 2
  // is inside, 13 % 8 = 5 is not.
  SetStatics({{Block(10, 20), {{1, 2, 4, 10, 5}, {2, 5, 4, 11, 6}}},    // (10,20) inside, (13,20) outside
              {Block(12, 25), {{3, 4, 1, -3, 7}, {4, 4, 2, 12, 8}}}});  // (12,25) inside, (12,26) outside
  WriteFiles();
  LogMark log(p_);
  Run({10, 20, 12, 25, 2, 1600, 1, 1, -5});
  EXPECT_EQ(patch_->Position(), 25);
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"CH: 10,20 12,25 2 1600 1 1 -5", "Fertig"}));
  EXPECT_EQ(Flushed("map2.mul"), MapWith(Tiles(10, 20, 12, 25), -5));
  EXPECT_EQ(p_.ReadGameFile("statics2.mul"),
            StaticBytes({1, 2, 4, 5, 5}) + StaticBytes({2, 5, 4, 11, 6}) + StaticBytes({3, 4, 1, -8, 7}) +
                StaticBytes({4, 4, 2, 12, 8}));
  // Heights change in place; no object moves, so the index must stay the same byte for byte.
  EXPECT_EQ(p_.ReadGameFile("staidx2.mul"), statics_.index);
  EXPECT_EQ(p_.Window().Geschw.Caption(), "94 %");  // 17 of 18 done before the last tile
}

TEST_F(HeightChange, EachTileChangesInItsOwnBlock) {
  struct Case {
    int x1, y1, x2, y2;
  };
  // The first rectangle touches four blocks, the second follows the seam between the two columns,
  // and the third takes the last row, in blocks 199 and 399.
  for (const Case& c : {Case{6, 6, 9, 9}, Case{7, 0, 8, 15}, Case{0, 1599, 15, 1599}, Case{5, 5, 5, 5}}) {
    SCOPED_TRACE(std::to_string(c.x1) + "," + std::to_string(c.y1) + " " + std::to_string(c.x2) + "," +
                 std::to_string(c.y2));
    // Each pass starts again from the unchanged map; otherwise the deltas of earlier passes would
    // add up.
    WriteFiles();
    Run({c.x1, c.y1, c.x2, c.y2, 2, kHeight, 1, 0, 3});
    EXPECT_EQ(Flushed("map2.mul"), MapWith(Tiles(c.x1, c.y1, c.x2, c.y2), 3));
  }
}

TEST_F(HeightChange, StackedObjectsOnTheTileAllChangeTheNeighbourDoesNot) {
  // The neighbour at x 4 lies between matching objects, so the scan may stop neither at a match
  // nor at a miss. -128 - 1 wraps to 127.
  SetStatics({{0, {{1, 3, 3, 0, 1}, {2, 3, 3, 20, 2}, {3, 4, 3, 5, 3}, {4, 3, 3, -128, 4}}}});
  WriteFiles();
  Run({3, 3, 3, 3, 2, kHeight, 0, 1, -1});
  EXPECT_EQ(Flushed("statics2.mul"), StaticBytes({1, 3, 3, -1, 1}) + StaticBytes({2, 3, 3, 19, 2}) +
                                         StaticBytes({3, 4, 3, 5, 3}) + StaticBytes({4, 3, 3, 127, 4}));
  EXPECT_EQ(p_.ReadGameFile("map2.mul"), map_);
}

TEST_F(HeightChange, OnlyTheLowByteOfTheDeltaCounts) {
  struct Case {
    int32_t delta;
    int8_t z_before, z_after;
    std::string log;
  };
  // 300 is 256 + 44, so 10 becomes 54; 127 + 127 = 254 reads as -2 in a signed byte. The log still
  // shows the delta in full.
  const Case cases[] = {{-1, -128, 127, "CH: 1,1 1,1 2 1600 1 1 -1"},
                        {300, 10, 54, "CH: 1,1 1,1 2 1600 1 1 300"},
                        {256, 33, 33, "CH: 1,1 1,1 2 1600 1 1 256"},
                        {127, 127, -2, "CH: 1,1 1,1 2 1600 1 1 127"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    map_[CellZ(1, 1)] = static_cast<char>(c.z_before);
    SetStatics({{0, {{9, 1, 1, c.z_before, 0}}}});
    WriteFiles();
    LogMark log(p_);
    Run({1, 1, 1, 1, 2, kHeight, 1, 1, c.delta});
    const std::string map = Flushed("map2.mul");
    EXPECT_EQ(static_cast<int8_t>(map[CellZ(1, 1)]), c.z_after);
    EXPECT_EQ(map.substr(0, CellZ(1, 1)), map_.substr(0, CellZ(1, 1)));
    EXPECT_EQ(p_.ReadGameFile("statics2.mul"), StaticBytes({9, 1, 1, c.z_after, 0}));
    EXPECT_EQ(log.NewLines().front(), c.log);
  }
}

TEST_F(HeightChange, EmptyOrZeroLengthEntriesLeaveTheStaticsAlone) {
  // Objects on tile (2,2) that no valid range of block 0 names.
  const std::string objects = StaticBytes({1, 2, 2, 5, 0}) + StaticBytes({2, 2, 2, 6, 0});
  for (const std::string& entry : {IndexEntryBytes(-1, 7, 0), IndexEntryBytes(0, -1, 0), IndexEntryBytes(7, 0, 0),
                                   IndexEntryBytes(1000, 0, 0)}) {
    WriteFiles();
    std::string index = statics_.index;
    index.replace(0, 12, entry);
    p_.WriteGameFile("staidx2.mul", index);
    p_.WriteGameFile("statics2.mul", objects);
    Run({2, 2, 2, 2, 2, kHeight, 0, 1, 9});
    EXPECT_EQ(Flushed("statics2.mul"), objects);
  }
}

TEST_F(HeightChange, APartialObjectAtTheEndOfARangeIsNotScanned) {
  // Block 0's range is 10 bytes: one object and 3 bytes of block 1's first object.
  WriteFiles();
  std::string index = statics_.index;
  index.replace(0, 24, IndexEntryBytes(0, 10, 0) + IndexEntryBytes(7, 7, 0));
  // 10 / 7 leaves one whole object. The second object's bytes are all 2 up to its height, so they
  // would match tile (2,2) even when read out of step.
  const std::string objects = StaticBytes({1, 2, 2, 5, 0}) + StaticBytes({0x0202, 2, 2, 6, 0});
  p_.WriteGameFile("staidx2.mul", index);
  p_.WriteGameFile("statics2.mul", objects);
  Run({2, 2, 2, 2, 2, kHeight, 0, 1, 1});
  EXPECT_EQ(Flushed("statics2.mul"), StaticBytes({1, 2, 2, 6, 0}) + StaticBytes({0x0202, 2, 2, 6, 0}));
}

TEST_F(HeightChange, LongRangesAreScannedWhole) {
  // 12000 objects in block 0 (84000 bytes); those on tile (1,1) lie at both ends and inside.
  std::vector<Static> objects(12000, Static{7, 5, 5, 0, 0});
  // Object 9362 starts at byte 65534 and has its coordinates and height from 65536 on, so it
  // straddles a 64 KiB boundary.
  for (size_t i : {size_t{0}, size_t{9362}, size_t{11999}}) objects[i] = Static{8, 1, 1, 10, 0};
  SetStatics({{0, objects}});
  WriteFiles();
  Run({1, 1, 1, 1, 2, kHeight, 0, 1, 2});
  std::string expected;
  for (Static o : objects) {
    if (o.tile == 8) o.z = 12;
    expected += StaticBytes(o);
  }
  EXPECT_EQ(Flushed("statics2.mul"), expected);
}

TEST_F(HeightChange, EmptyRectangleOpensTheFilesAndLogsButChangesNothing) {
  // The last rectangle has negative corners and is still accepted: one without tiles is not
  // measured against the map.
  for (const Ch& c : {Ch{5, 5, 4, 9}, Ch{5, 5, 9, 4}, Ch{-50, 5, -60, 5}}) {
    WriteFiles();
    p_.Window().Geschw.SetCaption("before");
    const std::vector<std::string> all_before = p_.LogLines();
    LogMark log(p_);
    Run(c);
    EXPECT_EQ(p_.Cache().Count(), 3u);
    EXPECT_EQ(log.NewLines().back(), "Fertig");
    EXPECT_EQ(log.NewLines().size(), 2u);
    // Three files give 6 lines, CH and Fertig the other 2. NewLines returned just those 2, so it
    // leaves out the lines about opened files.
    EXPECT_EQ(p_.LogLines().size(), all_before.size() + 8);  // two lines per opened file
    EXPECT_EQ(p_.Ui().ProcessCount, 0);
    EXPECT_EQ(p_.Window().Geschw.Caption(), "before");
    EXPECT_EQ(Flushed("map2.mul"), map_);
    EXPECT_EQ(p_.ReadGameFile("statics2.mul"), statics_.data);
  }
}

TEST(HeightChangeWithoutSwitches, OpensNoFileAndShowsRoundedPercentages) {
  struct Case {
    int width, height;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {2, 4, {"0 %", "12 %", "25 %", "38 %", "50 %", "62 %", "75 %", "88 %"}},
      {1, 3, {"0 %", "33 %", "67 %"}},
      {1, 1, {"0 %"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width * c.height);
    TestPatcher p;  // no data-file cache at all: nothing may ask for one
    std::vector<std::string> shown;
    p.Ui().OnProcessMessages = [&](int) { shown.push_back(p.Window().Geschw.Caption()); };
    auto patch = PayloadStream(Payload({100, 200, 100 + c.width - 1, 200 + c.height - 1, 7, 4096, 0, 0, 5}));
    ChangeHeights(p.Window(), *patch);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(p.Window().Geschw.Caption(), c.shown.back());
    EXPECT_EQ(p.Window().FFileCache, nullptr);
  }
}

// With neither switch no file bounds the rectangle: one of 2^31 columns would walk its
// tiles for hours. The player's cancel ends the walk (nothing changes in either case), and
// the command ends as usual; with a switch set the rectangle always runs to its end.
TEST(HeightChangeWithoutSwitches, TheCancelButtonEndsAHugeRectangle) {
  TestPatcher p;
  p.Ui().OnProcessMessages = [&](int n) {
    if (n == 5) p.Window().btnCancel.Click();
  };
  LogMark log(p);
  auto patch = PayloadStream(Payload({0, 0, 0x7FFFFFFE, 767, 7, 1024, 0, 0, 5}) + "NEXT");
  ChangeHeights(p.Window(), *patch);
  EXPECT_EQ(p.Ui().ProcessCount, 5);
  EXPECT_EQ(patch->Position(), 25);
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"CH: 0,0 2147483646,767 7 1024 0 0 5", "Fertig"}));
}

TEST_F(HeightChange, ACancelDoesNotEndARectangleThatChangesTiles) {
  WriteFiles();
  p_.Ui().OnProcessMessages = [&](int n) {
    if (n == 1) p_.Window().btnCancel.Click();
  };
  Run({0, 0, 3, 3, 2, kHeight, 1, 0, 1});
  EXPECT_EQ(p_.Ui().ProcessCount, 16);
  EXPECT_EQ(Flushed("map2.mul"), MapWith(Tiles(0, 0, 3, 3), 1));
}

TEST_F(HeightChange, RectanglesOutsideTheMapOrItsFilesAreRefusedUnchanged) {
  struct Case {
    Ch ch;
    std::function<void(StaticsFiles&)> prepare;
    std::string reason;
  };
  auto none = [](StaticsFiles&) {};
  // Rows come from whole blocks: 1605 / 8 = 200, so row 1600 is outside even at height 1605. A
  // height of 7 gives no block and is refused with both switches off too.
  const Case cases[] = {
      {{-1, 0, 2, 2}, none, "the rectangle lies outside the map, whose rows are 0 to 1599"},
      {{0, -1, 2, 2}, none, "the rectangle lies outside the map, whose rows are 0 to 1599"},
      {{0, 1590, 2, 1600}, none, "the rectangle lies outside the map, whose rows are 0 to 1599"},
      {{0, 0, 0, 1600, 2, 1605}, none, "the rectangle lies outside the map, whose rows are 0 to 1599"},
      {{0, 0, 0, 0, 2, 7}, none, "a map height of 7 holds no block"},
      {{0, 0, 0, 0, 2, 7, 0, 0}, none, "a map height of 7 holds no block"},
      {{14, 0, 16, 0}, none, "map2.mul has 400 blocks, block 400 is needed"},
      {{14, 0, 16, 0, 2, kHeight, 0, 1}, none, "staidx2.mul has 400 entries, entry 400 is needed"},
      {{0, 0, 15, 1599, 2, kHeight, 0, 1},
       [](StaticsFiles& s) { s.index.replace(12 * 399, 12, IndexEntryBytes(0, 14, 0)); },
       "entry 399 of staidx2.mul names bytes 0 to 14 of statics2.mul, which has 7 bytes"},
      {{0, 0, 0, 0},
       [](StaticsFiles& s) { s.index.replace(0, 12, IndexEntryBytes(-3, 7, 0)); },
       "entry 0 of staidx2.mul names bytes -3 to 4 of statics2.mul, which has 7 bytes"},
      {{0, 0, 0, 0},
       [](StaticsFiles& s) { s.index.replace(0, 12, IndexEntryBytes(0, -7, 0)); },
       "entry 0 of staidx2.mul names bytes 0 to -7 of statics2.mul, which has 7 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // One object makes statics2.mul 7 bytes long, the size that the messages about ranges name.
    SetStatics({{5, {{1, 0, 0, 4, 0}}}});
    c.prepare(statics_);
    WriteFiles();
    const std::string corners = std::to_string(c.ch.x1) + "," + std::to_string(c.ch.y1) + " " +
                                std::to_string(c.ch.x2) + "," + std::to_string(c.ch.y2);
    EXPECT_EQ(ThrowMessage([&] { Run(c.ch); }), "Height change " + corners + " refused: " + c.reason);
    EXPECT_EQ(p_.Ui().ProcessCount, 0);
    // Some cases have the ground switched on and a bad entry in the statics, so the statics must
    // be checked before the ground is written.
    EXPECT_EQ(Flushed("map2.mul"), map_);
    EXPECT_EQ(p_.ReadGameFile("staidx2.mul"), statics_.index);
    EXPECT_EQ(p_.ReadGameFile("statics2.mul"), statics_.data);
  }
}

TEST_F(HeightChange, CutPayloadIsAnErrorBeforeAnythingIsOpened) {
  WriteFiles();
  auto patch = PayloadStream(Payload({0, 0, 0, 0}).substr(0, 10));
  EXPECT_EQ(ThrowMessage([&] { ChangeHeights(p_.Window(), *patch); }), "Patch record cut short: height change of 25 bytes, 10 present");
  EXPECT_EQ(p_.Cache().Count(), 0u);
}

TEST_F(HeightChange, MissingFileFailsAfterTheLogLineBeforeAnyChange) {
  WriteFiles();
  std::remove((p_.GameDir() + "statics2.mul").c_str());
  LogMark log(p_);
  EXPECT_EQ(ThrowMessage([&] { Run({0, 0, 3, 3}); }), "Cannot open file " + p_.GameDir() + "statics2.mul");
  // Fertig is missing because the command did not finish. The ground is switched on too, so all
  // files must be open before the first write.
  EXPECT_EQ(log.NewLines(), std::vector<std::string>{"CH: 0,0 3,3 2 1600 1 1 1"});
  EXPECT_EQ(Flushed("map2.mul"), map_);
}

}  // namespace
}  // namespace kel::test
