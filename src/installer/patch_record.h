// One record of the decompressed patch stream: a 16-byte header of four little-endian
// signed 32-bit integers, followed by a payload whose form its kind defines.
#pragma once
#include <cstdint>

namespace kel {

struct TPatchRecord {
  int32_t Position = 0;
  int32_t Length = 0;
  int32_t Extra = 0;
  int32_t FileId = 0;
};

// An entry of a game index file: 12 bytes, Offset -1 marks an empty entry.
struct TIndexEntry {
  int32_t Offset = -1;
  int32_t Length = -1;
  int32_t Extra = -1;
};

}  // namespace kel
