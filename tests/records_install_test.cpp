// One patch holding a record of every index-family, whole-file, map, tile data, radar
// colour and animation data kind, installed through TPatcher::InstallPatch: every game file
// must come out byte for byte as the records say, and the log must tell each step in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "installer/records.h"
#include "platform/file_stream.h"
#include "support/patch_builder.h"
#include "support/record_streams.h"

namespace kel::test {
namespace {

// A block in a map file takes 196 bytes, but the records carry just its 192-byte image of 64 cells
// at 3 bytes each. The other 4 bytes come first in the file, which is why the checks further down
// add 4 to a cell's position.
constexpr int64_t kBlock = 196;
constexpr int64_t kImage = 192;
// The land part is 512 groups of 4 + 32 * 26 = 836 bytes, together 428032. After it come 512
// static groups of 4 + 32 * 37 = 1188 bytes, so the file starts out with 16384 static tiles.
constexpr int64_t kTiledataSize = 428032 + 512 * 1188;

struct MapKind {
  int32_t file_id;
  const char* file;
  int64_t blocks;
  const char* word;
};
const MapKind kMaps[] = {{6, "map0.mul", 393216, "Map"}, {11, "map2.mul", 57600, "Map2"},
                         {13, "map3.mul", 81920, "Map3"}, {15, "map4.mul", 32761, "Map4"}};

std::string Cell(uint16_t tile, int8_t z) { return Le16(tile) + std::string(1, static_cast<char>(z)); }
// The given bytes must be exactly one 3-byte cell, otherwise the image would no longer be 192
// bytes long and the images after it in a record would shift.
std::string ImageWith(int cell, const std::string& bytes) {
  std::string image(kImage, '\0');
  image.replace(static_cast<size_t>(cell * 3), 3, bytes);
  return image;
}

// ftruncate fills the file with zeros without writing them, which matters at 393216 * 196 bytes
// for map0. A failed ASSERT leaves just this helper, not the calling test.
void SparseFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The bytes run from 1 to 253 and are never zero, so a zero entry of a record that was wrongly
// written into the file would show up in the comparison.
std::string Pattern(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 13 + 5) % 253 + 1);
  return bytes;
}

TEST(RecordsInstall, OnePatchWithEveryKindChangesEveryFileAsItsRecordSays) {
  FileSuffix = "kel";
  TestPatcher p;
  p.Cache();
  const std::string game = p.GameDir();
  const std::string next = p.Window().Translate("Next index") + ": ";
  const std::string patching = p.Window().Translate("Patching");
  const std::string done = p.Window().Translate("Done");
  std::string records;
  std::vector<std::string> log;

  p.WriteGameFile("verdata.mul", "old");
  // The name field is 30 bytes, 11 of name and 19 of zero padding, and the length 5 in the header
  // counts the content that follows it.
  records += RecordHeader(0, 5, 0, 0) + std::string("verdata.mul") + std::string(19, '\0') + "WHOLE";
  log.insert(log.end(), {next + "copying file", p.Window().Translate("Creating memorystream"),
                         p.Window().Translate("Saving memoryStream to") + " verdata.mul", p.Window().Translate("Index done")});

  const int32_t families[] = {1, 2, 3, 4, 5, 9, 12, 14, 16, 18, 19, 20, 21};
  for (int32_t id : families) {
    const TIndexFamily& family = *FindIndexFamily(id);
    p.WriteGameFile(family.IndexFile, IndexEntryBytes(0, 1, 0));
    p.WriteGameFile(family.DataFile, "D");
    // Offset 12 is the second 12-byte entry, hence "Index: 1" in the log. The payload is always 3
    // bytes, as 10 + id stays between 11 and 31.
    records += RecordHeader(12, 3, 100 + id, id) + "i" + std::to_string(10 + id);
    log.insert(log.end(), {next + p.Window().GetFileTypeName(static_cast<uint8_t>(id)),
                           patching + " " + family.LogWord + ". Index: 1", std::string(family.LogWord) + " " + done});
  }

  for (const MapKind& map : kMaps) {
    SparseFile(game + map.file, map.blocks * kBlock);
    std::string images(static_cast<size_t>(map.blocks * kImage), '\0');
    // The change sits in the last block and in a cell that differs per map, so a block count or
    // cell offset that is off by one is noticed.
    images.replace(static_cast<size_t>((map.blocks - 1) * kImage), kImage, ImageWith(map.file_id, Cell(0x0100 + map.file_id, 1)));
    records += RecordHeader(0, 0, 0, map.file_id) + images;
    log.insert(log.end(), {next + p.Window().GetFileTypeName(static_cast<uint8_t>(map.file_id)),
                           patching + " " + map.word, std::string(map.word) + " " + done});
  }
  // The growing kind after the whole map of the same file: both start at block 0.
  records += RecordHeader(0, 2 * kImage, 0, 25) + ImageWith(2, Cell(0x2525, -25)) + ImageWith(3, Cell(0, 3));
  log.insert(log.end(), {next + "map", patching + " Map", "Map " + done});

  const std::string tiledata = Pattern(kTiledataSize);
  p.WriteGameFile("tiledata.mul", tiledata);
  // The record has no group headers: 16384 land entries and then 16384 static entries. Land entry
  // 31 therefore lands at 4 + 31 * 26 = 810 in the file, and static entry 0 at 428032 + 4 =
  // 428036.
  std::string fixed(static_cast<size_t>(16384 * (26 + 37)), '\0');
  fixed.replace(31 * 26, 26, std::string(26, 'a'));
  fixed.replace(16384 * 26, 37, std::string(37, 'c'));
  records += RecordHeader(0, 0, 0, 7) + fixed;
  log.insert(log.end(), {next + "tiledata", patching + " Landtiles", patching + " Statictiles", "Tiledata " + done});
  std::string variable(static_cast<size_t>(16384 * 26), '\0');
  // Here a group count precedes the statics. 513 groups make 16416 tiles, one group more than the
  // file has, so the file must grow by 1188 bytes.
  variable += Le32(513) + std::string(static_cast<size_t>(513 * 32 * 37), '\0');
  variable.replace(16384 * 26 + 4 + 512 * 32 * 37, 37, std::string(37, 'v'));
  records += RecordHeader(0, 0, 0, 17) + variable;
  log.insert(log.end(), {next + "variable_length_tiledata", patching + " Landtiles", patching + " 16416 Statictiles",
                         "Tiledata " + done});

  p.WriteGameFile("radarcol.mul", "\x11\x22\x33\x44\x55\x66");
  records += RecordHeader(0, 4, 0, 8) + Le16(0) + Le16(7);
  log.insert(log.end(), {next + "radarcol", patching + " Radarcol", "Radarcol " + done});
  // The file ends at byte 10 and the record starts at 12, so bytes 10 and 11 have to be filled
  // with zeros.
  p.WriteGameFile("animdata.mul", "0123456789");
  records += RecordHeader(12, 2, 0, 26) + "xy";
  log.insert(log.end(), {next + "animdata", patching + " Animdata.", "Animdata " + done});

  const std::string path = p.ProgramDir() + "patches/patch_1.kel";
  WriteFile(path, MakePatchFile(records));
  records.clear();
  LogMark mark(p);
  {
    TFileStream file(path, FileMode::OpenRead);
    p.Window().InstallPatch(file);
  }
  p.Cache().CloseAll();

  EXPECT_EQ(p.ReadGameFile("verdata.mul"), "WHOLE");
  for (int32_t id : families) {
    const TIndexFamily& family = *FindIndexFamily(id);
    EXPECT_EQ(p.ReadGameFile(family.IndexFile), IndexEntryBytes(0, 1, 0) + IndexEntryBytes(1, 3, 100 + id)) << id;
    EXPECT_EQ(p.ReadGameFile(family.DataFile), "Di" + std::to_string(10 + id)) << id;
  }
  for (const MapKind& map : kMaps) {
    SCOPED_TRACE(map.file);
    std::string last(kBlock, '\0');
    last.replace(static_cast<size_t>(4 + map.file_id * 3), 3, Cell(0x0100 + map.file_id, 1));
    // Asking for one byte more than a block and still getting 196 shows that the file did not
    // grow.
    EXPECT_EQ(ReadAt(game + map.file, (map.blocks - 1) * kBlock, kBlock + 1), last);
  }
  std::string first_blocks(2 * kBlock, '\0');
  first_blocks.replace(4 + 2 * 3, 3, Cell(0x2525, -25));
  // Tile 0 with height 3 is written, so a cell is not skipped merely because its tile number is
  // zero.
  first_blocks.replace(kBlock + 4 + 3 * 3, 3, Cell(0, 3));
  EXPECT_EQ(ReadAt(game + "map0.mul", 0, 2 * kBlock), first_blocks);

  std::string expected_tiledata = tiledata;
  expected_tiledata.replace(810, 26, std::string(26, 'a'));
  expected_tiledata.replace(428036, 37, std::string(37, 'c'));
  expected_tiledata += std::string(1188, '\0');
  expected_tiledata.replace(428032 + 16384 * 37 + 513 * 4, 37, std::string(37, 'v'));
  EXPECT_EQ(p.ReadGameFile("tiledata.mul"), expected_tiledata);
  // The first colour in the record is zero and leaves 0x11 0x22 alone; the second becomes 7. The
  // explicit length keeps the zero byte from ending the literal.
  EXPECT_EQ(p.ReadGameFile("radarcol.mul"), std::string("\x11\x22\x07\x00\x55\x66", 6));
  EXPECT_EQ(p.ReadGameFile("animdata.mul"), std::string("0123456789\0\0xy", 14));

  std::vector<std::string> lines = mark.NewLines();
  const auto from = std::find(lines.begin(), lines.end(), log.front());
  ASSERT_NE(from, lines.end());
  // The cut to the lines that remain keeps a log that stops early from being read past its end; it
  // then fails the comparison instead.
  EXPECT_EQ(std::vector<std::string>(from, from + static_cast<std::ptrdiff_t>(std::min(log.size(), size_t(lines.end() - from)))), log);
  EXPECT_EQ(p.Window().Geschw.Caption(), "");
  EXPECT_EQ(p.Window().Memo.Lines().back(), "");
}

}  // namespace
}  // namespace kel::test
