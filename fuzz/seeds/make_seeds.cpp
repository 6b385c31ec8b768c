// Writes the seed corpora of the fuzz targets, so that the fuzzers start from inputs that
// reach every construct their readers know instead of searching for them:
//
//   make_fuzz_seeds <folder>    makes <folder>/config, ini, archive and records anew
//
// The record streams are written against the scratch game folder of fuzz_records
// (scratch_game.h): each one is applied to such a folder here, and must apply whole or
// fail, as its table says, so that a seed that no longer reaches what it names stops the
// build. The "BZIP0001" archives are read back through the archive reader in the same way.
#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "installer/patch_thread.h"
#include "installer/power_arc.h"
#include "installer/records.h"
#include "platform/exception.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "scratch_game.h"
#include "support/install_context.h"
#include "support/patch_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kel::test::IndexEntryBytes;
using kel::test::Le16;
using kel::test::Le32;
using kel::test::RecordHeader;

// One input file of a corpus: WriteAll uses `name` as the file name and `bytes` as the whole
// content, so names must differ within a corpus and hold no path separator.
struct Seed {
  std::string name;
  std::string bytes;
};

// A record stream together with the outcome that CheckStreams demands of it. `name` also serves
// Archives, which looks up "kind02-art-at-end", "kind25-grow" and "every-kind" by it, so renaming
// one of those means changing the lookup too.
struct StreamSeed {
  std::string name;
  std::string bytes;
  std::string failure;  // empty: the stream applies whole; else a part of the message it fails with
};

// ---- record streams ----

constexpr int32_t kCommand = 10;
// Bytes of one block image: 64 cells of 3 bytes, a 2-byte TileId and a 1-byte Z, so 64 * 3 = 192.
// The 4 header bytes that MapFile puts before each block are not part of it.
constexpr int32_t kImageSize = 192;

// The header's length is taken from the payload, so the two agree here. Seeds that need a false
// length, such as the ones cut short, build their header with RecordHeader directly. Mind the
// order: kind comes first here but last in RecordHeader.
std::string Record(int32_t kind, int32_t position, const std::string& payload, int32_t extra = 0) {
  return RecordHeader(position, static_cast<int32_t>(payload.size()), extra, kind) + payload;
}

// A fixed field of 30 bytes: longer names are cut, shorter ones filled up with zero bytes.
// "abcdefghijklmnopqrstuvwxyz.txt" has exactly 30 characters and so leaves no zero byte at its
// end.
std::string NameField(const std::string& name) {
  std::string field = name.substr(0, 30);
  field.resize(30, '\0');
  return field;
}

// A kind 0 record. The header's length counts the content alone, not the 30 bytes of the name
// field: "hello\r\n" gives length 7, followed by 30 + 7 bytes.
std::string WholeFile(const std::string& name, const std::string& content) {
  return RecordHeader(0, static_cast<int32_t>(content.size()), 0, 0) + NameField(name) + content;
}

// The command's code travels in the header's extra field, while position and length stay free for
// arguments: Command(6, 42) carries the 42 as its position.
std::string Command(int32_t code, int32_t position = 0, int32_t length = 0) {
  return RecordHeader(position, length, code, kCommand);
}

// Both corners belong to the rectangle, so (63, 63) to (63, 63) is one tile. The callers choose a
// false `height` on purpose in some seeds: 7 is less than the 8 tiles of a block and must be
// refused.
std::string HeightChange(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint8_t map, uint16_t height, uint8_t terrain,
                         uint8_t statics, int32_t delta) {
  // The arguments follow the header as 16 + 1 + 2 + 1 + 1 + 4 = 25 bytes, in this order, while the
  // header's own length stays 0. A stream that ends within them must fail, which "cmd7-ch-cut"
  // covers with only 8 of the 25.
  return Command(7) + Le32(x1) + Le32(y1) + Le32(x2) + Le32(y2) + std::string(1, static_cast<char>(map)) +
         Le16(height) + std::string(1, static_cast<char>(terrain)) + std::string(1, static_cast<char>(statics)) +
         Le32(delta);
}

// Three bytes in the layout of MapFile's cells. The cast keeps the bits of a negative Z, so -1 is
// stored as 0xFF.
std::string Cell(uint16_t tile, int8_t z) { return Le16(tile) + std::string(1, static_cast<char>(z)); }

// Images of blocks 0, 1, ...: every third image is all empty; the others set a few cells,
// among them one of TileId 0 and Z 5 and one of TileId 7 and Z 0, which are not empty.
std::string BlockImages(int count) {
  // The images are joined without block headers, so image i starts at byte i * 192. The content
  // depends on i alone, which keeps the seeds the same from run to run.
  std::string images;
  for (int i = 0; i < count; ++i) {
    std::string image(kImageSize, '\0');
    // Images 2, 5, 8, ... stay all zero, so that a merge meets empty images between filled ones.
    if (i % 3 != 2) {
      // The index is a cell number times 3 bytes: for i = 1 this is cell 7 at byte 21, with TileId
      // 0x4001. Each replacement puts 3 bytes in place of 3, so the image keeps its 192 bytes.
      image.replace(static_cast<size_t>((i * 7) % 64 * 3), 3, Cell(static_cast<uint16_t>(0x4000 + i), 9));
      // For i = 1 this is cell 14 at byte 42. A zero TileId with a Z of 5 tests that emptiness is
      // not judged by the TileId alone.
      image.replace(static_cast<size_t>((i * 13 + 1) % 64 * 3), 3, Cell(0, 5));
      // The last cell is written last and wins where an earlier line chose it as well: in image 9
      // the first line gives 9 * 7 = 63, in image 54 the second gives 703 % 64 = 63.
      image.replace(static_cast<size_t>(63 * 3), 3, Cell(7, 0));
    }
    images += image;
  }
  return images;
}

// `length` is given apart from the number of images so that the two can disagree. "kind25-cut"
// announces 10 * 192 = 1920 bytes but carries 2 * 192 = 384, and "kind25-remainder" announces 16
// bytes more than it carries and still has to apply.
std::string MapRecord(int32_t kind, int images, int32_t length) {
  return RecordHeader(0, length, 0, kind) + BlockImages(images);
}

// Land entries: each fourth one set, one with only a name, one with a zero first name byte.
std::string LandEntries(int count) {
  // Each entry has 26 bytes, with the name starting at byte 6. The 160 entries of the tiledata
  // seeds make 4160 bytes, which is meant to be too little: both must fail as cut short.
  std::string entries;
  for (int j = 0; j < count; ++j) {
    std::string entry(26, '\0');
    // 4 + 2 + 3 = 9 bytes replace 9, so the entry stays at 26. For j = 0 the six bytes before the
    // name are zero as well, which leaves "lnd" as the only content.
    if (j % 4 == 0) entry.replace(0, 9, Le32(j) + Le16(static_cast<uint16_t>(j)) + "lnd");
    if (j == 1) entry.replace(6, 4, "name");
    // Starting at byte 7 instead of 6 leaves the first name byte zero although text follows it.
    if (j == 2) entry.replace(7, 4, "tail");
    entries += entry;
  }
  return entries;
}

// Two bytes per colour: four colours make a record of 8 bytes. A hundred make 200, more than the
// 64 bytes of the scratch radarcol.mul, so that record has to extend the file.
std::string Colours(const std::vector<uint16_t>& colours) {
  std::string bytes;
  for (uint16_t c : colours) bytes += Le16(c);
  return bytes;
}

// The content of a reindex journal for one index and data file. The recovery seeds depend on the
// exact wording: "cmd2-reindex-journal-cut" keeps the first 20 bytes, "KeL patcher: rebuild", and
// so names neither file, while "cmd3-reindex-foreign-journal" uses a text of another form.
std::string JournalText(const std::string& index, const std::string& data) {
  return "KeL patcher: rebuild of " + index + " and " + data + " under way\r\n";
}

// Builds the table in two steps: the hand-written streams with their expected outcome first, then
// one stream for each index family and the combined "every-kind". Positions and ranges are chosen
// against the sizes in scratch_game.h, so a change there can turn an expected outcome around.
std::vector<StreamSeed> RecordStreams() {
  // The true height of the scratch maps in tiles, which makes 8 blocks to a column. Tile (64, 0)
  // therefore lies in column 8, block 8 * 8 = 64, one past the last block 63.
  constexpr uint16_t kHeight = kel::fuzz::kMapHeight;
  // Ten bytes, two more than an item of the scratch families, so it does not fit into the place of
  // an old item.
  const std::string item = "ITEM-BYTES";
  // Index entries have 12 bytes, and a scratch family has four of them at 0, 12, 24 and 36.
  // Position 48 is thus the index's end, 120 leaves a gap of 72 bytes or six entries, and 13
  // starts within an entry. The ranges that must be refused end behind their data file: art.mul
  // has 32 bytes against an entry for 20 to 120, and a statics file has 96 objects of 7 bytes, 672
  // in all, against one for 600 to 740.
  std::vector<StreamSeed> seeds = {
      {"empty", "", ""},
      {"header-cut", RecordHeader(0, 0, 0, 2).substr(0, 10), "header bytes"},

      {"kind00-new-file", WholeFile("readme.txt", "hello\r\n"), ""},
      {"kind00-subfolder", WholeFile("sub\\new.bin", item), ""},
      {"kind00-subfolder-slash", WholeFile("sub/inner.txt", item), ""},
      {"kind00-replace-cached", Record(2, 12, item) + WholeFile("art.mul", "new art") + Record(2, 24, item), ""},
      {"kind00-other-case", WholeFile("ART.MUL", "other case"), ""},
      {"kind00-other-case-cached", Record(2, 12, item) + WholeFile("ART.MUL", "held"), "Cannot create file"},
      {"kind00-refused-names",
       WholeFile("..\\escape.txt", item) + WholeFile("\\root.txt", item) + WholeFile("c:drive.txt", item) +
           WholeFile("sub/../up.txt", item) + WholeFile("/abs.txt", item) + WholeFile("fine.txt", item),
       ""},
      {"kind00-30-char-name", WholeFile("abcdefghijklmnopqrstuvwxyz.txt", item), ""},
      {"kind00-nul-in-name", RecordHeader(0, 4, 0, 0) + NameField(std::string("cut.txt\0ignored", 15)) + "body", ""},
      {"kind00-cp1252-name", WholeFile("\xE4pfel-\xFC.txt", item), ""},
      {"kind00-length-0", WholeFile("art.mul", ""), ""},
      {"kind00-length-negative", RecordHeader(0, -5, 0, 0) + NameField("gone.txt"), ""},
      {"kind00-empty-name", WholeFile("", item), "Cannot create file"},
      {"kind00-folder-name", WholeFile("sub", item), "Cannot create file"},
      {"kind00-missing-subfolder", WholeFile("nosuch\\file.txt", item), "Cannot create file"},
      {"kind00-content-cut", RecordHeader(0, 100, 0, 0) + NameField("cut.txt") + "only ten b", "cut short: file"},
      {"kind00-name-cut", RecordHeader(0, 0, 0, 0) + "short", "cut short: file name"},

      {"kind02-art-at-end", Record(2, 48, item, 3), ""},
      {"kind02-art-fill", Record(2, 120, item, 3), ""},
      {"kind02-art-unaligned", Record(2, 13, item), ""},
      {"kind02-art-twice", Record(2, 12, item) + Record(2, 12, "second"), ""},
      {"kind02-art-length-0", RecordHeader(12, 0, 5, 2) + Record(22, 0, ""), ""},
      {"kind02-art-length-minus-1", RecordHeader(12, -1, 5, 2) + Record(22, 0, ""), ""},
      {"kind02-art-negative-position", Record(2, -12, item), "negative index position"},
      {"kind02-art-cut", RecordHeader(12, 100, 0, 2) + "ten bytes.", "cut short: art item"},
      {"kind05-statics0-entry", Record(5, 12 * 10, std::string(14, '\x11')), ""},

      {"kind06-map0-too-small", MapRecord(6, 4, 0), "does not fit"},
      {"kind11-map2-too-small", MapRecord(11, 4, 0), "does not fit"},
      {"kind13-map3-too-small", MapRecord(13, 4, 0), "does not fit"},
      {"kind15-map4-too-small", MapRecord(15, 4, 0), "does not fit"},
      {"kind25-merge", MapRecord(25, 3, 3 * kImageSize), ""},
      {"kind25-grow", MapRecord(25, 70, 70 * kImageSize), ""},
      {"kind25-remainder", MapRecord(25, 2, 2 * kImageSize + 16) + RecordHeader(0, 0, 0, 22), ""},
      {"kind25-below-one-image", RecordHeader(0, 100, 0, 25) + Record(22, 0, ""), ""},
      {"kind25-negative", RecordHeader(0, -192, 0, 25), ""},
      {"kind25-cut", MapRecord(25, 2, 10 * kImageSize), "cut short: map0.mul block images"},

      {"kind07-tiledata-cut", RecordHeader(0, 0, 0, 7) + LandEntries(160), "cut short: tiledata"},
      {"kind17-tiledata-cut", RecordHeader(0, 0, 0, 17) + LandEntries(160), "cut short: variable length tiledata"},

      {"kind08-radarcol", Record(8, 0, Colours({0, 7, 0, 0x1234})), ""},
      {"kind08-radarcol-extends", Record(8, 0, Colours(std::vector<uint16_t>(100, 0x0F0F))), ""},
      {"kind08-radarcol-length-0", RecordHeader(0, 0, 0, 8), ""},
      {"kind08-radarcol-negative", RecordHeader(0, -4, 0, 8), ""},
      {"kind08-radarcol-odd", RecordHeader(0, 5, 0, 8) + "12345", "odd radarcol length"},
      {"kind08-radarcol-cut", RecordHeader(0, 40, 0, 8) + "1234", "cut short: radarcol"},

      {"kind26-animdata", Record(26, 10, std::string(20, '\x55')), ""},
      {"kind26-animdata-beyond-end", Record(26, 1000, "8 bytes."), ""},
      {"kind26-animdata-length-0", RecordHeader(10, 0, 0, 26), ""},
      {"kind26-animdata-negative-length", RecordHeader(10, -1, 0, 26), "negative animdata length"},
      {"kind26-animdata-negative-position", Record(26, -10, "x"), "negative animdata position"},
      {"kind26-animdata-cut", RecordHeader(0, 64, 0, 26) + "cut", "cut short: animdata"},

      {"cmd0-nothing", Command(0, 0, 25) + Record(22, 0, ""), ""},
      {"cmd8-unknown-codes", Command(8) + Command(-1, 0, 100) + Command(1000), ""},
      {"cmd1-reindex-art", Record(2, 12, item) + Record(2, 0, "x") + Command(1), ""},
      {"cmd1-reindex-twice", Record(2, 12, item) + Command(1) + Record(2, 0, "y") + Command(1), ""},
      {"cmd2-reindex-gumps", Record(3, 24, item) + Command(2), ""},
      {"cmd3-reindex-sound", Record(9, 60, item) + Command(3), ""},
      {"cmd4-reindex-statics", Record(5, 12 * 3, std::string(7, '\x22')) + Command(4), ""},
      {"cmd5-reindex-textures", Record(4, 0, item) + Command(5), ""},
      {"cmd1-reindex-refused",
       WholeFile("artidx.mul", IndexEntryBytes(0, 8, 0) + IndexEntryBytes(20, 100, 1)) + Command(1),
       "names bytes 20 to 120"},
      {"cmd5-reindex-partial-entry", WholeFile("texidx.mul", IndexEntryBytes(0, 8, 0) + "1") + Command(5),
       "not a whole number of 12-byte entries"},
      {"cmd1-reindex-journal-leftovers",
       WholeFile("artidx.mul.kelreindex", JournalText("artidx.mul", "art.mul")) +
           WholeFile("artidx.mul.kelreindex-part", IndexEntryBytes(0, 1, 0)) +
           WholeFile("art.mul.kelreindex-new", "n") + Command(1),
       ""},
      {"cmd2-reindex-journal-cut",
       WholeFile("gumpidx.mul.kelreindex", JournalText("gumpidx.mul", "gumpart.mul").substr(0, 20)) +
           WholeFile("gumpidx.mul.kelreindex-new", IndexEntryBytes(0, 1, 0)) + Command(2),
       ""},
      {"cmd3-reindex-foreign-journal", WholeFile("soundidx.mul.kelreindex", "someone else's") + Command(3), ""},
      {"recover-leftovers-next-run",
       WholeFile("texidx.mul.kelreindex", JournalText("texidx.mul", "texmaps.mul")) +
           WholeFile("texmaps.mul.kelreindex-new", "left over"),
       ""},
      {"cmd6-jump", Command(6, 42) + Record(2, 0, item) + Command(6, -5), ""},

      {"cmd7-ch-terrain", HeightChange(10, 20, 12, 25, 0, kHeight, 1, 0, -5), ""},
      {"cmd7-ch-statics", HeightChange(8, 0, 23, 15, 2, kHeight, 0, 1, 3), ""},
      {"cmd7-ch-both-whole-blocks", HeightChange(0, 0, 15, 15, 3, kHeight, 1, 1, 300), ""},
      {"cmd7-ch-one-tile", HeightChange(63, 63, 63, 63, 4, kHeight, 1, 1, 256), ""},
      {"cmd7-ch-empty-rectangle", HeightChange(5, 5, 4, 9, 0, kHeight, 1, 1, 1), ""},
      {"cmd7-ch-no-switches", HeightChange(0, 0, 3, 3, 0, kHeight, 0, 0, 1), ""},
      {"cmd7-ch-outside", HeightChange(0, 60, 2, 64, 0, kHeight, 1, 0, 1), "lies outside the map"},
      {"cmd7-ch-negative", HeightChange(-1, 0, 2, 2, 0, kHeight, 1, 0, 1), "lies outside the map"},
      {"cmd7-ch-beyond-map-file", HeightChange(64, 0, 64, 0, 0, kHeight, 1, 0, 1), "block 64 is needed"},
      {"cmd7-ch-height-below-a-block", HeightChange(0, 0, 1, 1, 0, 7, 1, 0, 1), "holds no block"},
      {"cmd7-ch-missing-map", HeightChange(0, 0, 1, 1, 1, kHeight, 1, 0, 1), "Cannot open file"},
      {"cmd7-ch-statics-range-outside",
       WholeFile("staidx0.mul", IndexEntryBytes(600, 140, 0)) + HeightChange(0, 0, 1, 1, 0, 8, 0, 1, 1),
       "names bytes 600 to 740"},
      {"cmd7-ch-cut", Command(7) + Le32(1) + Le32(2), "cut short: height change"},

      {"unknown-kinds",
       RecordHeader(0, 5, 0, 22) + RecordHeader(0, 0, 0, 23) + RecordHeader(0, 0, 0, 24) + RecordHeader(0, 0, 0, 27) +
           RecordHeader(0, 0, 0, 255) + RecordHeader(0, 9, 0, 300) + RecordHeader(0, 0, 0, -1) +
           RecordHeader(0, 0, 0, 258),
       ""},
      {"unknown-then-art", RecordHeader(0, 0, 0, 22) + Record(2, 12, item), ""},
  };

  // One record of each index family, and one stream of records of every kind that applies.
  const int32_t families[] = {1, 2, 3, 4, 5, 9, 12, 14, 16, 18, 19, 20, 21};
  // Collects the family records so that the combined stream applies them one after another to the
  // same folder.
  std::string every_kind;
  for (int32_t kind : families) {
    // Position 12 is the second entry of the index. The kind is part of the payload and is the
    // extra value too, so that a record written to the wrong family shows: kind 2 writes
    // "ITEM-BYTES2" with extra 2.
    const std::string record = Record(kind, 12, item + std::to_string(kind), kind);
    // Kinds below 10 get a leading zero, as in "kind02-index-family", to match the names in the
    // table.
    seeds.push_back({"kind" + std::string(kind < 10 ? "0" : "") + std::to_string(kind) + "-index-family", record, ""});
    every_kind += record;
  }
  // The order matters: the reindex commands 1 and 4 come after the records that leave gaps for
  // them, and after the height change on map 0. The 66 images are two more than the map's 64
  // blocks, so the map grows as well. A failure in one record would keep those behind it from
  // running, hence the demand that the stream apply whole.
  every_kind += WholeFile("readme.txt", "all kinds\r\n") + MapRecord(25, 66, 66 * kImageSize) +
                Record(8, 0, Colours({1, 0, 3})) + Record(26, 4, "animdata") + Command(0) + Command(6, 7) +
                HeightChange(0, 0, 9, 9, 0, kHeight, 1, 1, -1) + Command(1) + Command(4) + RecordHeader(0, 0, 0, 23);
  seeds.push_back({"every-kind", every_kind, ""});
  return seeds;
}

// ---- archives ----

std::string Bzip(const std::string& data, int level) {
  // Room for the worst case that bzip2 documents: the input plus one percent plus 600 bytes. For
  // 300000 bytes that is 303600, so the call cannot fail for want of space, even on data that does
  // not compress.
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(length, '\0');
  // `length` goes in as the buffer's size and comes back as the number of bytes written. bzip2
  // declares its source without const but only reads it, which is why the const_cast is allowed.
  if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), level, 0, 30) != BZ_OK) {
    throw kel::Exception("bzip2 compression failed");
  }
  // Drops the unused rest of the buffer; zero bytes left there would count as bytes behind the
  // archive's end.
  out.resize(length);
  return out;
}

// Works on a copy and keeps the length; applying it twice gives the original bytes back.
std::string Xor(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(c ^ 0x5A);
  return bytes;
}

// An archive and whether it must decode. `whole` is false for two sorts: "BZIP0001" archives that
// must fail, and those with another signature, which CheckArchives passes over. `content` is
// compared only where `whole` is true.
struct ArchiveSeed {
  std::string name;
  std::string bytes;
  bool whole;  // a "BZIP0001" archive that decodes to `content`
  std::string content;
};

// Wraps record streams that CheckStreams examines too, so that the decoded bytes are meaningful
// records and not just filler.
std::vector<ArchiveSeed> Archives(const std::vector<StreamSeed>& streams) {
  // Finds a stream by its name. A missing one throws instead of giving an empty string, since an
  // empty stream would compress without complaint and the seed would no longer hold what it is
  // named for.
  auto stream = [&](const std::string& name) {
    for (const StreamSeed& s : streams) {
      if (s.name == name) return s.bytes;
    }
    throw kel::Exception("no record stream " + name);
  };
  const std::string one = stream("kind02-art-at-end");
  const std::string many = stream("every-kind");
  // Some 300 KB of records that compress to little: several bzip2 blocks at level 1.
  std::string large;
  while (large.size() < 300000) large += stream("kind25-grow");
  // The 8-byte signature in front of the bzip2 data. CheckArchives picks its candidates by the
  // same bytes.
  const std::string bz = "BZIP0001";
  // Compressed once and used for the intact archive as well as for those cut, damaged or given a
  // wrong header, so that these differ from a good one in a single respect.
  const std::string many1 = Bzip(many, 1);
  std::string damaged = many1;
  // Flips one bit in the middle of the compressed data, far from header and trailer; the length
  // stays the same.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x10);

  // The cuts aim at different parts. A bzip2 stream ends with a 6-byte end mark and a 4-byte
  // checksum, so taking off 7 bytes leaves the blocks whole and breaks only the trailer; the first
  // 10 bytes are the "BZh1" header and a block's mark without its data. "BZh0" names a level
  // outside 1 to 9. Bytes or a second stream behind the first must fail too.
  return {
      {"bzip-empty", bz + Bzip("", 1), true, ""},
      {"bzip-one-record", bz + Bzip(one, 1), true, one},
      {"bzip-many-records", bz + many1, true, many},
      {"bzip-many-records-level-9", bz + Bzip(many, 9), true, many},
      {"bzip-several-blocks", bz + Bzip(large, 1), true, large},
      {"bzip-cut-at-end", bz + many1.substr(0, many1.size() - 7), false, ""},
      {"bzip-cut-in-header", bz + many1.substr(0, 10), false, ""},
      {"bzip-no-data", bz, false, ""},
      {"bzip-bytes-behind-end", bz + Bzip(one, 1) + "XYZ", false, ""},
      {"bzip-two-streams", bz + Bzip(one, 1) + Bzip(one, 1), false, ""},
      {"bzip-damaged", bz + damaged, false, ""},
      {"bzip-bad-magic", bz + "BZh0" + many1.substr(4), false, ""},
      {"module-xor", "XORT0001" + Xor(many), false, ""},
      {"module-stops-early", "STOP0001" + one, false, ""},
      {"signature-other-case", "bzip0001" + Bzip(one, 1), false, ""},
      {"signature-unknown", "ABCD0001" + Bzip(one, 1), false, ""},
      {"signature-short", "BZIP000", false, ""},
  };
}

// ---- config.xml ----

std::vector<Seed> ConfigFiles() {
  // A full file with CRLF line ends and no declaration. The \xFC is a single Windows-1252 byte,
  // which is not valid UTF-8, and the same value holds escaped characters, so both conversions
  // meet in one attribute.
  const std::string writer =
      "<configuration>\r\n"
      "<config key=\"UOPath\" value=\"C:\\Games\\UO\\\" />\r\n"
      "<config key=\"Servername\" value=\"http://patch.example/kel/\" />\r\n"
      "<config key=\"Version\" value=\"12\" />\r\n"
      "<config key=\"Versionname\" value=\"Fr\xFChling &amp; Sommer &lt;3 &quot;neu&quot;\" />\r\n"
      "<config key=\"SecToWaitAfterPatching\" value=\"5\" />\r\n"
      "<config key=\"DoNotStartClientAfterPatching\" value=\"0\" />\r\n"
      "<config key=\"ShowNotAlways\" value=\"0\" />\r\n"
      "<config key=\"Banner\" value=\"banner.jpg\" />\r\n"
      "<config key=\"ProgName\" value=\"KeL Patcher\" />\r\n"
      "<config key=\"Client\" value=\"client.exe\" />\r\n"
      "<config key=\"LoginString\" value=\"LoginServer=login.example,2593\" />\r\n"
      "<config key=\"Username\" value=\"player\" />\r\n"
      "<config key=\"Password\" value=\"5f4dcc3b5aa765d61d8327deb882cf99\" />\r\n"
      "</configuration>\r\n";
  // These seeds are written without a check here, unlike streams and archives: nothing in this
  // program reads them back. When the reader learns a new construct, a seed for it has to be added
  // by hand. In a new string, end the literal after a \x escape if a hex digit follows, or the
  // compiler takes that digit into the escape.
  return {
      {"writer-form", writer},
      {"empty", ""},
      {"root-only", "<configuration>\r\n</configuration>\r\n"},
      {"declaration-utf8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n"
       "  <config key=\"Versionname\" value=\"Fr\xC3\xBChling \xE2\x82\xAC\" />\n</configuration>\n"},
      {"declaration-utf8-lower-single-quotes",
       "<?xml version='1.0' encoding='utf-8' ?><configuration><config key='UOPath' value='/home/p/uo/'/>"
       "</configuration>"},
      {"declaration-cp1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n<c><config key=\"Banner\" "
       "value=\"b\xE4nner.jpg\" /></c>"},
      {"declaration-no-encoding", "<?xml version=\"1.0\"?><c><config key=\"a\" value=\"\xC3\xA4\" /></c>"},
      {"declaration-spaced-encoding",
       "<?xml version=\"1.0\" encoding = \"UTF-8\" standalone=\"yes\"?>"
       "<c><config key=\"a\" value=\"b\"/></c>"},
      {"bom-and-declaration",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><c><config key=\"k\" "
       "value=\"\xC3\xA9\"/></c>"},
      {"bom-only", "\xEF\xBB\xBF<c><config key=\"k\" value=\"\xC3\xA9\"/></c>"},
      {"entities", "<c><config key=\"e\" value=\"&lt;&gt;&amp;&apos;&quot; &unknown; &amp &#;\" /></c>"},
      {"numeric-references",
       "<c><config key=\"n\" value=\"&#65;&#x42;&#X43;&#x20AC;&#8364;&#233;&#0;&#xD800;&#1114112;&#x110000;"
       "&#9;&#10;&#x0010FFFF;&#xZZ;\" /></c>"},
      {"quotes-both-kinds",
       "<c><config key='single' value=\"it's &quot;\" /><config key=\"double\" "
       "value='say \"hi\"' /></c>"},
      {"tabs-and-line-breaks", "<c><config key=\"multi\tline\" value=\"one\r\ntwo\nthree\tfour\" /></c>"},
      {"comments",
       "<c><!-- <config key=\"hidden\" value=\"1\" /> --><config key=\"shown\" value=\"2\" />"
       "<!-- not closed <config key=\"lost\" value=\"3\" />"},
      {"cdata", "<c><![CDATA[<config key=\"hidden\" value=\"1\" />]]><config key=\"shown\" value=\"2\"/></c>"},
      {"doctype",
       "<!DOCTYPE c [ <!ENTITY x \"a > b\"> <!-- ] --> <!ELEMENT c ANY> ]><c>"
       "<config key=\"after\" value=\"doctype\"/></c>"},
      {"processing-instruction", "<c><?pi <config key=\"hidden\" value=\"1\" /> ?><config key=\"k\" value=\"v\"/></c>"},
      {"duplicate-keys", "<c><config key=\"Version\" value=\"3\"/><config key=\"Version\" value=\"4\"/></c>"},
      {"not-config-elements",
       "<c><Config key=\"a\" value=\"1\"/><config Key=\"b\" value=\"2\"/><config key=\"c\"/>"
       "<config value=\"d\"/><config key=\"e\" value=\"5\"></config><config key=\"f\" value=\"6\" extra=\"x\"/>"
       "<deep><deeper><config key=\"g\" value=\"7\"/></deeper></deep></c>"},
      {"empty-values", "<c><config key=\"\" value=\"\"/><config key=\"k\" value=''/></c>"},
      {"broken-markup",
       "<c><config key=value /><config key=\"a\" value=\"unterminated /><config = \"x\"/>< lone"
       "<config key \"b\" value=\"2\"/></c><config key=\"c\" value=\"3\" / ><config key=\"d\" value=\"4\"<"},
      {"end-tags-and-stray-text", "text before</x><c>text<config key=\"k\" value=\"v\"/>&amp;</c>trailing"},
  };
}

// ---- INI files ----

std::vector<Seed> IniFiles() {
  // Not checked here either. The "numbers" seed holds hex forms, signs and 2147483648, one more
  // than a signed 32-bit integer can hold. "N\xE4" and "chster" are separate literals because the
  // "c" would otherwise be read as a third hex digit of the escape.
  return {
      {"version-kel",
       "[KEL]\r\nVersion=12\r\nVersionname=Fr\xFChling 2024\r\nFileSuffix=kel\r\nAuth=1\r\n"
       "Shardinfo=Welcome\\nto the shard\r\nBanner=banner.jpg\r\nPopup=1\r\nEnableDownloadResume=1\r\n"
       "PatcherVersion=39\r\nPatchMessages=1\r\nHashes=1\r\nShowPatcherOnlyForPatches=0\r\n"},
      {"messages-lf", "[Patch]\n1=First patch\\nsecond line\n2=Second patch\n10=Tenth\n"},
      {"hashes", "[Patch]\r\n1=5f4dcc3b5aa765d61d8327deb882cf99\r\n2=D41D8CD98F00B204E9800998ECF8427E\r\n"},
      {"comments-and-blanks",
       "; server file\r\n\r\n   \r\n[KEL]\r\n; Version=1\r\n  ;indented comment\r\n"
       "Version=2\r\n\r\n"},
      {"equals-in-values", "[KEL]\nShardinfo=see http://x.example/?a=b&c=d\nBanner==leading\n"},
      {"blanks-around", "  [ KEL ]  \r\n\tVersion\t=\t 7 \t\r\n  FileSuffix =  zip  \r\n"},
      {"duplicates", "[KEL]\r\nVersion=1\r\nVersion=2\r\n[kel]\r\nVersion=3\r\nAuth=4\r\n[KEL]\r\nAuth=5\r\n"},
      {"case-of-names", "[kEl]\r\nvErSiOn=8\r\nfilesuffix=Kel\r\n"},
      {"lines-without-equals", "[KEL]\r\njust text\r\n=no key\r\nVersion\r\nAuth=1\r\n"},
      {"keys-before-section", "Version=1\r\nAuth=2\r\n[KEL]\r\nPopup=3\r\n"},
      {"broken-sections", "[KEL\r\nVersion=1\r\n[]\r\nAuth=2\r\n[Patch]x\r\n1=a\r\n[KEL]\r\nPopup=1\r\n"},
      {"numbers",
       "[KEL]\nVersion=$1F\nAuth=0x10\nPopup=-3\nPatcherVersion=2147483648\nPatchMessages= 5\n"
       "Hashes=x1f\nEnableDownloadResume=+7\nShowPatcherOnlyForPatches=007\n"},
      {"cr-only-line-ends", "[KEL]\rVersion=9\rAuth=1\r"},
      {"mixed-line-ends-no-final", "[KEL]\r\nVersion=1\nAuth=2\rPopup=3"},
      {"language-quoted",
       "[Language]\r\nPatch installed=\"Patch installiert \"\r\nDone='fertig'\r\nNext index=  N\xE4"
       "chster\r\n"
       "\"Quoted key\"=x\r\nStarting patch=\"half\r\n"},
      {"language-two-sections",
       "[Language]\r\nDone=1\r\n[Other]\r\nDone=2\r\n[LANGUAGE]\r\nDone=3\r\nPatch done=4\r\n"},
  };
}

// ---- checks ----

// Applies a record stream to a new scratch game folder as fuzz_records does; the message of
// its failure, or nothing.
std::string Apply(const std::string& stream, bool* failed) {
  // Two folders, so that the stream's own file in `work` is out of reach of the records, which
  // write into `game`. Both are new for each call, and no seed sees what another one left.
  kel::test::TempDir game, work;
  // Must come before the files, since one of them is "sub/inner.txt".
  fs::create_directory(game.Path() + kel::fuzz::kSubfolder);
  for (const auto& [name, bytes] : kel::fuzz::ScratchGameFiles()) kel::test::WriteFile(game.Path() + name, bytes);
  // A setting that outlasts this function, so it is taken back below before the folder goes away.
  // Seeds such as "kind00-other-case" write "ART.MUL" where the folder holds "art.mul" and depend
  // on it.
  kel::SetCaseInsensitiveFolder(game.Path());
  kel::TFileStream records(work.Path() + "records", kel::FileMode::Create);
  if (!stream.empty()) records.WriteBuffer(stream.data(), static_cast<int64_t>(stream.size()));
  // Puts the whole stream into the file before the installer starts to read it.
  records.Flush();
  kel::test::TestInstallContext context(game.Path());
  kel::TPatchThread thread(context, records);
  *failed = false;
  std::string message;
  try {
    thread.ApplyRecords(records);
    // Lines that the recovery reports end up in the message although nothing failed. CheckStreams
    // counts such a message as a problem for a stream that should apply whole, so leftovers must
    // be cleared away without a report.
    for (const std::string& line : kel::RecoverReindexes(context)) message += line;
    // Stands inside the try so that an error on closing the game files counts as a failure of the
    // stream too.
    context.FileCache().CloseAll();
  } catch (const kel::Exception& e) {
    *failed = true;
    // Replaces the lines gathered so far, so after a failure the message is the exception's alone.
    message = e.Message();
  }
  kel::SetCaseInsensitiveFolder("");
  return message;
}

// The problems found, one line each.
std::vector<std::string> CheckStreams(const std::vector<StreamSeed>& seeds) {
  // Gathers the problems of the whole table instead of stopping at the first, so one run shows
  // every seed that a change in the installer has affected.
  std::vector<std::string> problems;
  for (const StreamSeed& seed : seeds) {
    bool failed = false;
    const std::string message = Apply(seed.bytes, &failed);
    // A stream without an expected failure must neither throw nor leave a message from the
    // recovery.
    if (seed.failure.empty() && (failed || !message.empty())) {
      // The other case needs both a failure and the right one: "header-cut" passes only if the
      // exception's message contains "header bytes", so a stream that fails earlier for another
      // reason is reported.
      problems.push_back("record stream " + seed.name + " should apply whole but: " + message);
    } else if (!seed.failure.empty() && (!failed || message.find(seed.failure) == std::string::npos)) {
      problems.push_back("record stream " + seed.name + " should fail with \"" + seed.failure + "\" but " +
                         (failed ? "fails with: " + message : "applies"));
    }
  }
  return problems;
}

std::vector<std::string> CheckArchives(const std::vector<ArchiveSeed>& seeds) {
  std::vector<std::string> problems;
  kel::RegisterBuiltinModule();
  for (const ArchiveSeed& seed : seeds) {
    // Leaves out the other signatures, among them "bzip0001", which differs in case only. A text
    // shorter than 8 bytes, as in "signature-short", compares as unequal and is left out as well.
    if (seed.bytes.compare(0, 8, "BZIP0001") != 0) continue;
    kel::TMemoryStream source;
    source.WriteBuffer(seed.bytes.data(), static_cast<int64_t>(seed.bytes.size()));
    // Writing has left the position at the end; the reader has to start at the signature.
    source.SetPosition(0);
    std::string out;
    bool failed = false;
    try {
      // Created inside the try, so that an archive refused on opening counts as failed just like
      // one that breaks off while being read.
      kel::TPowerArcDecompressStream reader(source);
      char piece[4096];
      // Reads in pieces of up to 4096 bytes until nothing more comes. What was decoded before an
      // exception stays in `out`, so `failed` has to be looked at as well as the content.
      for (int64_t n; (n = reader.Read(piece, sizeof piece)) > 0;) out.append(piece, static_cast<size_t>(n));
    } catch (const kel::Exception&) {
      failed = true;
    }
    // Decoding without an exception is not enough: the bytes must equal the stream that was
    // compressed, which also catches output that ends early without an error.
    if (seed.whole && (failed || out != seed.content))
      problems.push_back("archive " + seed.name + " does not decode whole");
    if (!seed.whole && !failed) problems.push_back("archive " + seed.name + " should fail but decodes");
  }
  return problems;
}

// Empties the folder first, so that seeds renamed or dropped since the last run do not linger.
// Whatever else was put there, such as inputs that a fuzzer has added, is deleted with them.
void WriteAll(const std::string& folder, const std::vector<Seed>& seeds) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const Seed& seed : seeds) kel::test::WriteFile(folder + "/" + seed.name, seed.bytes);
}

}  // namespace

// Builds and checks the seeds before it writes any. Exit codes: 0 when the corpora are written, 1
// when a check or a step failed, 2 for a wrong call.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  // Applying well over a hundred small streams and writing their files needs no flush to the disk
  // each time; the folders of the checks are thrown away anyway.
  kel::SetSyncToDiskForTests(false);
  try {
    const std::vector<StreamSeed> streams = RecordStreams();
    const std::vector<ArchiveSeed> archives = Archives(streams);
    // Both tables are checked before the verdict, so problems with archives are shown together
    // with those of the streams.
    std::vector<std::string> problems = CheckStreams(streams);
    for (const std::string& p : CheckArchives(archives)) problems.push_back(p);
    for (const std::string& p : problems) std::fprintf(stderr, "make_fuzz_seeds: %s\n", p.c_str());
    // Leaves before the first WriteAll, so corpora from an earlier run stay as they were when a
    // check fails.
    if (!problems.empty()) return 1;

    // Only name and bytes go into the corpora; the expected outcomes served the checks above.
    std::vector<Seed> records, archive_files;
    for (const StreamSeed& s : streams) records.push_back({s.name, s.bytes});
    for (const ArchiveSeed& a : archives) archive_files.push_back({a.name, a.bytes});
    // Each call replaces one subfolder and leaves the rest of `out` alone. An error in a later
    // call does not undo the earlier ones.
    WriteAll(out + "/records", records);
    WriteAll(out + "/archive", archive_files);
    WriteAll(out + "/config", ConfigFiles());
    WriteAll(out + "/ini", IniFiles());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
