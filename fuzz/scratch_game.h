// The small game folder that fuzz_records installs record streams into, and that the seed
// generator writes its record streams against: every file that a record kind or command
// opens, each a few hundred bytes to a few KB, so that resetting the folder costs little.
//
// Maps 0, 2, 3 and 4 are 8 x 8 blocks (64 x 64 tiles, a map height of 64); each map's
// statics index has one entry per block, some empty, some of length 0, the others naming
// 1 to 3 objects in its statics file, so a height change can run over any rectangle of
// the map. The other index families hold four items of 8 bytes.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kel::fuzz {

constexpr int kMapHeight = 64;   // tiles
constexpr int kMapBlocks = 64;   // 8 block columns of 8 blocks
constexpr int kFamilyItems = 4;  // items of the index families other than statics
constexpr int kFamilyItemSize = 8;
constexpr const char* kSubfolder = "sub";  // an existing subfolder for whole-file records
constexpr const char* kSubfolderFile = "sub/inner.txt";

inline void AppendLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

inline std::string IndexEntry(int32_t offset, int32_t length, int32_t extra) {
  std::string entry;
  AppendLe(entry, static_cast<uint32_t>(offset), 4);
  AppendLe(entry, static_cast<uint32_t>(length), 4);
  AppendLe(entry, static_cast<uint32_t>(extra), 4);
  return entry;
}

// Block b: header b, cell c with TileId b * 64 + c and Z from -8 to 7.
inline std::string MapFile() {
  std::string map;
  for (int b = 0; b < kMapBlocks; ++b) {
    AppendLe(map, static_cast<uint32_t>(b), 4);
    for (int c = 0; c < 64; ++c) {
      AppendLe(map, static_cast<uint32_t>(b * 64 + c), 2);
      map.push_back(static_cast<char>(c % 16 - 8));
    }
  }
  return map;
}

// The statics index and statics file of a map: block b holds b % 4 objects, except that
// every eighth block has an empty entry and the blocks 4, 12, ... an entry of length 0.
inline std::pair<std::string, std::string> StaticsFiles() {
  std::string index, statics;
  for (int b = 0; b < kMapBlocks; ++b) {
    if (b % 8 == 0) {
      index += IndexEntry(-1, -1, -1);
      continue;
    }
    const int offset = static_cast<int>(statics.size());
    const int objects = b % 4;
    for (int k = 0; k < objects; ++k) {
      AppendLe(statics, static_cast<uint32_t>(0x100 + b), 2);
      statics.push_back(static_cast<char>((b + k) % 8));      // X
      statics.push_back(static_cast<char>((b * 3 + k) % 8));  // Y
      statics.push_back(static_cast<char>(k * 10 - 20));      // Z
      AppendLe(statics, static_cast<uint32_t>(b), 2);         // Hue
    }
    index += IndexEntry(offset, objects * 7, b);
  }
  return {index, statics};
}

// Every file of the folder with its bytes, subfolder files with "/".
inline std::vector<std::pair<std::string, std::string>> ScratchGameFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  std::string index, data;
  for (int i = 0; i < kFamilyItems; ++i) {
    index += IndexEntry(static_cast<int32_t>(data.size()), kFamilyItemSize, i);
    data += std::string(kFamilyItemSize, static_cast<char>('a' + i));
  }
  const std::pair<const char*, const char*> families[] = {
      {"anim.idx", "anim.mul"},      {"artidx.mul", "art.mul"},     {"gumpidx.mul", "gumpart.mul"},
      {"texidx.mul", "texmaps.mul"}, {"soundidx.mul", "sound.mul"}, {"anim2.idx", "anim2.mul"},
      {"anim3.idx", "anim3.mul"},    {"anim4.idx", "anim4.mul"},    {"anim5.idx", "anim5.mul"},
  };
  for (const auto& family : families) {
    files.emplace_back(family.first, index);
    files.emplace_back(family.second, data);
  }
  const auto statics = StaticsFiles();
  const std::string map = MapFile();
  for (const char* n : {"0", "2", "3", "4"}) {
    files.emplace_back(std::string("map") + n + ".mul", map);
    files.emplace_back(std::string("staidx") + n + ".mul", statics.first);
    files.emplace_back(std::string("statics") + n + ".mul", statics.second);
  }
  files.emplace_back("tiledata.mul", std::string(2 * 836, '\4'));
  files.emplace_back("radarcol.mul", std::string(64, '\2'));
  files.emplace_back("animdata.mul", std::string(64, '\3'));
  files.emplace_back(kSubfolderFile, "inside the subfolder\r\n");
  return files;
}

}  // namespace kel::fuzz
