// Map records applied directly to small map files built in code; the whole-map kinds on
// sparse files where their size would otherwise weigh on the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <utility>

#include "installer/records.h"
#include "platform/exception.h"
#include "platform/file_stream.h"
#include "support/throw_message.h"
#include "support/patch_builder.h"
#include "support/record_streams.h"

namespace kel::test {
namespace {

// Each test writes a map file, feeds ApplyMap a header and a stream of block images, and compares
// the file's bytes with an expectation that Merge or plain appending builds separately. File id 25
// takes its block count from the header's length and can lengthen the map, while ids 6, 11, 13 and
// 15 patch a fixed number of blocks. Tests also check where the patch stream stops, since the next
// record header is read from there, and what reaches the log and the Geschw caption. The
// modification time serves where unchanged bytes alone could not show that nothing was written.
constexpr int64_t kBlock = 196;
// A block in the map file is a 4-byte header plus 64 cells of 3 bytes, 4 + 192 = 196. An image in
// the patch carries only the cells, so map and patch offsets advance at different rates.
constexpr int64_t kImage = 192;
// Stands behind the images where a test must show that the record does not read past its own
// payload.
const std::string kTail = "NEXTHDR";

struct Cell {
  int index;
  uint16_t tile;
  int8_t z;
};

std::string CellBytes(uint16_t tile, int8_t z) { return Le16(tile) + std::string(1, static_cast<char>(z)); }

// Cells not listed stay three zero bytes, which a record treats as "leave this cell alone"; tile 0
// with z 0 therefore cannot be set. The index must be 0 to 63: cell 63 fills bytes 189 to 191, the
// last of the image.
std::string Image(const std::vector<Cell>& cells) {
  std::string image(kImage, '\0');
  for (const Cell& c : cells) image.replace(static_cast<size_t>(c.index * 3), 3, CellBytes(c.tile, c.z));
  return image;
}

// A map of `blocks` blocks whose bytes are all distinct from zero and from each other nearby.
std::string MapBytes(int64_t blocks) {
  std::string bytes(static_cast<size_t>(blocks * kBlock), '\0');
  // Values run from 1 to 251 and repeat every 251 bytes. As that is not the block size,
  // neighbouring blocks differ: block 0 starts with 4, block 1 with 121, so a write to the wrong
  // block shows.
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 7 + 3) % 251 + 1);
  return bytes;
}

// The map bytes with the cells of the image set in block b.
void Merge(std::string& map, int64_t b, const std::vector<Cell>& cells) {
  // The 4 skips the block header, which a merge must leave as it was. Cell 63 of block 1 lands at
  // 196 + 4 + 189 = 389, the last three bytes of that block.
  for (const Cell& c : cells) map.replace(static_cast<size_t>(b * kBlock + 4 + c.index * 3), 3, CellBytes(c.tile, c.z));
}

// Sets a time far in the past, so that any later write moves it visibly even though Mtime compares
// whole seconds only. It has to run after the file's contents are written, or that write would
// replace the time.
void SetOldMtime(const std::string& path) {
  struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
int64_t Mtime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// A sparse file of size bytes with the given pieces written at their offsets.
void SparseFile(const std::string& path, int64_t size, const std::vector<std::pair<int64_t, std::string>>& pieces) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending an empty file leaves a hole that reads as zeros, so a map of 393216 blocks, about 77
  // MB, needs hardly any disk space or writing.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  for (const auto& [offset, bytes] : pieces) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

class MapRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Cache();
    // A caption that is not empty beforehand lets a test tell a record that clears it from one
    // that never touches it.
    p_.Window().Geschw.SetCaption("stale");
    p_.Ui().OnProcessMessages = [this](int) { captions_.push_back(p_.Window().Geschw.Caption()); };
  }
  // The length goes into the header as given and need not match the payload; several tests rely on
  // a mismatch.
  void Apply(int32_t file_id, int32_t length, TStream& patch) { ApplyMap(p_.Window(), Header(0, length, 0, file_id), patch); }
  std::string Path(const std::string& name) const { return p_.GameDir() + name; }

  TestPatcher p_;
  std::vector<std::string> captions_;  // Geschw at every processing of messages
};

struct CellCase {
  const char* what;
  std::vector<Cell> cells;
};

TEST_F(MapRecord, CellsThatAreNotEmptyReplaceTileAndZ) {
  // A cell counts as empty only if all three of its bytes are zero, so tile 0 with z 5 and tile 7
  // with z 0 must both be written, zero parts included.
  const CellCase cases[] = {
      {"tile 0 with z 5", {{10, 0, 5}}},
      {"tile 7 with z 0", {{63, 7, 0}}},
      {"negative z and high tile", {{0, 0xBEEF, -3}}},
      {"several cells", {{1, 1, 1}, {2, 2, -2}, {40, 0xFFFF, 127}}},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected = MapBytes(3);
    p_.WriteGameFile("map0.mul", expected);
    // The empty images on either side prove that blocks 0 and 2 stay untouched and that an empty
    // image still uses up its block's turn.
    auto patch = PayloadStream(Image({}) + Image(c.cells) + Image({}));
    Apply(25, 3 * kImage, *patch);
    Merge(expected, 1, c.cells);
    EXPECT_EQ(FlushedGameFile(p_, "map0.mul"), expected);
  }
}

TEST_F(MapRecord, RandomImagesMergeCellByCell) {
  // Cells of every density and with any one of their three bytes set.
  std::mt19937 random(1234);
  constexpr int64_t kBlocks = 300;
  std::string expected = MapBytes(kBlocks);
  p_.WriteGameFile("map0.mul", expected);
  std::string payload;
  for (int64_t b = 0; b < kBlocks; ++b) {
    std::string image(kImage, '\0');
    // Runs from 0 to 64: at 0 the test below skips every cell, at 64 it skips none, so wholly
    // empty and wholly full images both occur.
    const unsigned density = random() % 65;
    for (int cell = 0; cell < 64; ++cell) {
      if (random() % 64 >= density) continue;
      const int byte = static_cast<int>(random() % 4);  // 3: all three bytes
      for (int k = 0; k < 3; ++k) {
        if (byte == 3 || byte == k) image[static_cast<size_t>(cell * 3 + k)] = static_cast<char>(random() % 255 + 1);
      }
      // The whole cell is copied, zeros included: one with only its z byte set also overwrites the
      // old tile with 0.
      expected.replace(static_cast<size_t>(b * kBlock + 4 + cell * 3), 3, image.substr(static_cast<size_t>(cell * 3), 3));
    }
    payload += image;
  }
  auto patch = PayloadStream(payload);
  Apply(25, static_cast<int32_t>(payload.size()), *patch);
  EXPECT_EQ(FlushedGameFile(p_, "map0.mul"), expected);
}

TEST_F(MapRecord, EmptyImagesWriteNothing) {
  const std::string map = MapBytes(3);
  p_.WriteGameFile("map0.mul", map);
  SetOldMtime(Path("map0.mul"));
  auto patch = PayloadStream(Image({}) + Image({}) + Image({}));
  Apply(25, 3 * kImage, *patch);
  EXPECT_EQ(FlushedGameFile(p_, "map0.mul"), map);
  EXPECT_EQ(Mtime(Path("map0.mul")), 946684800);
}

TEST_F(MapRecord, GrowingKindAppendsWholeBlocksWithHeaderZero) {
  std::string expected = MapBytes(2);
  p_.WriteGameFile("map0.mul", expected);
  const std::vector<Cell> first = {{5, 9, 9}};
  const std::vector<Cell> appended = {{0, 0x1234, -1}, {63, 0, 4}};
  // Four images meet a map of two blocks: the first two merge, the last two are appended. The
  // final one is empty, yet it must still add a block of 196 zero bytes.
  auto patch = PayloadStream(Image(first) + Image({}) + Image(appended) + Image({}) + kTail);
  LogMark log(p_);
  Apply(25, 4 * kImage, *patch);

  Merge(expected, 0, first);
  expected += std::string(4, '\0') + Image(appended) + std::string(kBlock, '\0');
  EXPECT_EQ(FlushedGameFile(p_, "map0.mul"), expected);
  EXPECT_EQ(patch->Position(), 4 * kImage);
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Patche Map", "Map Fertig"}));
  EXPECT_EQ(p_.Window().Geschw.Caption(), "");
}

TEST_F(MapRecord, ManyBlocksMergedAndAppendedInOrder) {
  constexpr int64_t kExisting = 1300;
  constexpr int64_t kImages = 1400;
  std::string expected = MapBytes(kExisting);
  p_.WriteGameFile("map0.mul", expected);
  std::string payload;
  for (int64_t b = 0; b < kImages; ++b) {
    std::vector<Cell> cells;
    // Every third image is empty, among merged and appended blocks alike. The tile b + 1 is never
    // 0 here, so the other images always set their cell.
    if (b % 3 != 0) cells.push_back({static_cast<int>(b % 64), static_cast<uint16_t>(b + 1), static_cast<int8_t>(b % 100)});
    payload += Image(cells);
    if (b < kExisting) {
      Merge(expected, b, cells);
    } else {
      expected += std::string(4, '\0') + Image(cells);
    }
  }
  auto patch = PayloadStream(payload);
  Apply(25, static_cast<int32_t>(payload.size()), *patch);
  EXPECT_EQ(p_.Cache().GetStream("map0.mul").Position(), kImages * kBlock);
  EXPECT_EQ(FlushedGameFile(p_, "map0.mul"), expected);
}

TEST_F(MapRecord, GrowingKindWithoutWholeImageConsumesNothing) {
  // 0 and 191 fall short of one image, and -192 is exactly minus one, which must not turn into a
  // block count. The stream does hold a full image, so reading it by mistake would move the
  // position.
  for (int32_t length : {0, 191, -192, -1}) {
    SCOPED_TRACE(length);
    p_.Window().Geschw.SetCaption("stale");
    p_.WriteGameFile("map0.mul", MapBytes(1));
    LogMark log(p_);
    auto patch = PayloadStream(Image({{0, 1, 1}}));
    Apply(25, length, *patch);
    EXPECT_EQ(patch->Position(), 0);
    EXPECT_EQ(FlushedGameFile(p_, "map0.mul"), MapBytes(1));
    EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Patche Map", "Map Fertig"}));
    EXPECT_EQ(p_.Window().Geschw.Caption(), "");
  }
}

TEST_F(MapRecord, GrowingKindLeavesTheRemainderForTheNextHeader) {
  std::string expected = MapBytes(2);
  p_.WriteGameFile("map0.mul", expected);
  auto patch = PayloadStream(Image({{3, 3, 3}}) + Image({{4, 4, 4}}) + std::string(50, 'R'));
  // 434 bytes hold two whole images; the other 50 are not consumed, and the stream stops at 384.
  Apply(25, 2 * kImage + 50, *patch);
  EXPECT_EQ(patch->Position(), 2 * kImage);
  Merge(expected, 0, {{3, 3, 3}});
  Merge(expected, 1, {{4, 4, 4}});
  EXPECT_EQ(FlushedGameFile(p_, "map0.mul"), expected);
}

TEST_F(MapRecord, GrowingKindShowsItsPercentAtEveryTenThousandthBlock) {
  p_.WriteGameFile("map0.mul", "");
  auto patch = PayloadStream(std::string(20000 * kImage, '\0'));
  Apply(25, 20000 * kImage, *patch);
  // 10000 of 20000 blocks is 50 %. The exact list also shows that messages are processed at no
  // other point of the record.
  EXPECT_EQ(captions_, (std::vector<std::string>{"50 %", "100 %"}));
  EXPECT_EQ(FlushedGameFile(p_, "map0.mul").size(), static_cast<size_t>(20000 * kBlock));
}

TEST_F(MapRecord, EveryRecordStartsAtBlockZeroOfTheSharedStream) {
  std::string expected = MapBytes(2);
  p_.WriteGameFile("map0.mul", expected);
  auto first = PayloadStream(Image({{0, 1, 0}}));
  Apply(25, kImage, *first);
  // Moves the shared stream into the middle of block 1, so the second record is right only if it
  // goes back to the start itself. Cell 0 from the first record must survive it.
  p_.Cache().GetStream("map0.mul").Seek(300, SeekOrigin::Beginning);
  auto second = PayloadStream(Image({{1, 2, 0}}));
  Apply(25, kImage, *second);
  Merge(expected, 0, {{0, 1, 0}, {1, 2, 0}});
  EXPECT_EQ(FlushedGameFile(p_, "map0.mul"), expected);
}

TEST_F(MapRecord, FixedKindPatchesItsBlocksAndConsumesExactlyThemWhateverTheLength) {
  constexpr int64_t kBlocks = 57600;
  std::string expected = MapBytes(kBlocks + 1);  // one block more than the kind patches
  p_.WriteGameFile("map2.mul", expected);
  std::string payload(kBlocks * kImage, '\0');
  payload.replace(0, kImage, Image({{0, 11, 1}}));
  payload.replace((kBlocks - 1) * kImage, kImage, Image({{63, 12, -1}}));
  auto patch = PayloadStream(payload + kTail);
  LogMark log(p_);
  // The length of 5 is ignored: this kind always takes 57600 images, 11059200 bytes, and must stop
  // right before the tail.
  Apply(11, 5, *patch);

  EXPECT_EQ(patch->Position(), kBlocks * kImage);
  Merge(expected, 0, {{0, 11, 1}});
  Merge(expected, kBlocks - 1, {{63, 12, -1}});
  EXPECT_EQ(FlushedGameFile(p_, "map2.mul"), expected);
  EXPECT_EQ(log.NewLines(), (std::vector<std::string>{"Patche Map2", "Map2 Fertig"}));
  // Percentages are cut, not rounded: 20000 of 57600 is 34.7 and shows as 34. No 100 % appears, as
  // 57600 is not a multiple of 10000.
  EXPECT_EQ(captions_, (std::vector<std::string>{"17 %", "34 %", "52 %", "69 %", "86 %"}));
  EXPECT_EQ(p_.Window().Geschw.Caption(), "");
}

TEST_F(MapRecord, FixedKindsOnSparseMaps) {
  struct Kind {
    int32_t file_id;
    const char* file;
    int64_t blocks;
    const char* word;
  };
  const Kind kinds[] = {{6, "map0.mul", 393216, "Map"}, {11, "map2.mul", 57600, "Map2"},
                        {13, "map3.mul", 81920, "Map3"}, {15, "map4.mul", 32761, "Map4"}};
  const std::string image = Image({{7, 0x0102, 3}});
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.file);
    SparseFile(Path(k.file), k.blocks * kBlock, {});
    // Only the last image sets a cell, so a block count that is too small would miss it.
    SparseFile(p_.ProgramDir() + "patch", k.blocks * kImage, {{(k.blocks - 1) * kImage, image}});
    TFileStream patch(p_.ProgramDir() + "patch", FileMode::OpenRead);
    LogMark log(p_);
    Apply(k.file_id, 0, patch);
    EXPECT_EQ(patch.Position(), k.blocks * kImage);
    EXPECT_EQ(log.NewLines(), (std::vector<std::string>{std::string("Patche ") + k.word, std::string(k.word) + " Fertig"}));
    p_.Cache().CloseAll();
    std::string last(kBlock, '\0');
    last.replace(4 + 7 * 3, 3, CellBytes(0x0102, 3));
    // Asks for one byte more than a block: getting just 196 back proves that the file did not
    // grow.
    EXPECT_EQ(ReadAt(Path(k.file), (k.blocks - 1) * kBlock, kBlock + 1), last);
    EXPECT_EQ(ReadAt(Path(k.file), 0, kBlock), std::string(kBlock, '\0'));
  }
}

TEST_F(MapRecord, WholeMapRecordThatSetsNothingWritesNothing) {
  SparseFile(Path("map0.mul"), 393216 * kBlock, {});
  SetOldMtime(Path("map0.mul"));
  SparseFile(p_.ProgramDir() + "patch", 393216 * kImage, {});
  TFileStream patch(p_.ProgramDir() + "patch", FileMode::OpenRead);
  Apply(6, 0, patch);
  // The streams are closed before the time is read, so that a write made as late as the closing
  // would still be noticed.
  p_.Cache().CloseAll();
  EXPECT_EQ(Mtime(Path("map0.mul")), 946684800);
}

TEST_F(MapRecord, MapFilesThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
  struct Unfit {
    int32_t file_id;
    const char* file;
    std::string map;
    int64_t images;
    std::string message;
  };
  const Unfit cases[] = {
      {11, "map2.mul", MapBytes(57599), 57600,
       "Map file map2.mul does not fit: 57599 blocks, 57600 needed"},
      {11, "map2.mul", MapBytes(57600) + "x", 57600,
       "Map file map2.mul does not fit: 11289601 bytes are not a whole number of 196-byte blocks"},
  };
  for (const Unfit& c : cases) {
    SCOPED_TRACE(c.message);
    p_.WriteGameFile(c.file, c.map);
    // There are enough images and none is empty, so the map's size is the only ground for refusal,
    // and a block written before the check would show.
    auto patch = PayloadStream(std::string(static_cast<size_t>(c.images * kImage), '\x01'));
    EXPECT_EQ(ThrowMessage([&] { Apply(c.file_id, static_cast<int32_t>(c.images * kImage), *patch); }), c.message);
    EXPECT_EQ(FlushedGameFile(p_, c.file), c.map);
  }
}

// A map that grew when the disk ran full ends in part of a block: the growing kind takes
// the whole blocks and writes its next block over the part.
TEST_F(MapRecord, GrowingKindWritesOverAPartialLastBlock) {
  const std::string map = MapBytes(2);
  p_.WriteGameFile("map0.mul", map + std::string(10, 'x'));
  const std::string images(static_cast<size_t>(3 * kImage), '\x01');
  auto patch = PayloadStream(images);
  Apply(25, static_cast<int32_t>(3 * kImage), *patch);
  std::string expected;
  // Every cell of these images is set, so of an old block only its 4 header bytes remain. The
  // third block starts at 392, over the ten x bytes, and gets a zero header.
  for (int b = 0; b < 2; ++b) expected += map.substr(static_cast<size_t>(b) * 196, 4) + images.substr(0, kImage);
  expected += std::string(4, '\0') + images.substr(0, kImage);
  EXPECT_EQ(FlushedGameFile(p_, "map0.mul"), expected);
}

TEST_F(MapRecord, CutPayloadIsRefusedBeforeTheMerge) {
  const std::string map = MapBytes(57600);
  p_.WriteGameFile("map2.mul", map);
  // A hundred whole images are present, but not even those may be merged: the payload's size is
  // checked against all 57600 first.
  auto patch = PayloadStream(std::string(100 * kImage, '\x01'));
  EXPECT_EQ(ThrowMessage([&] { Apply(11, 0, *patch); }),
            "Patch record cut short: map2.mul block images of 11059200 bytes, 19200 present");
  EXPECT_EQ(FlushedGameFile(p_, "map2.mul"), map);

  p_.WriteGameFile("map0.mul", MapBytes(1));
  // Here one image is whole and the second has 10 of its 192 bytes. The growing kind must not
  // apply the whole one either.
  auto growing = PayloadStream(std::string(kImage + 10, '\x01'));
  EXPECT_EQ(ThrowMessage([&] { Apply(25, 2 * kImage, *growing); }),
            "Patch record cut short: map0.mul block images of 384 bytes, 202 present");
  EXPECT_EQ(FlushedGameFile(p_, "map0.mul"), MapBytes(1));
}

TEST_F(MapRecord, MissingMapFileIsTheCacheError) {
  // One image is also far too few for this kind, so the expected message shows that the map file
  // is opened before the payload is measured.
  auto patch = PayloadStream(Image({}));
  EXPECT_EQ(ThrowMessage([&] { Apply(15, 0, *patch); }), "Cannot open file " + Path("map4.mul"));
  EXPECT_EQ(patch->Position(), 0);
}

}  // namespace
}  // namespace kel::test
