// What the record kinds share: checked reads of a record's payload and little-endian fields.
// A payload cut short by the end of the record stream is an error that names what was cut,
// never stale bytes written.
#pragma once
#include <cstdint>
#include <string>

#include "platform/stream.h"

namespace kel {

// Throws "Patch record cut short: <what> of <count> bytes, <present> present" unless at
// least count bytes remain in patch behind its position.
void RequirePayload(TStream& patch, int64_t count, const std::string& what);
// Reads exactly count bytes of payload; the same error when fewer arrive.
void ReadPayload(TStream& patch, void* buffer, int64_t count, const std::string& what);
// Steps over count bytes of payload (nothing when count <= 0), which must be present.
void SkipPayload(TStream& patch, int64_t count, const std::string& what);
// Throws "Patch record refused: <reason>".
[[noreturn]] void RefuseRecord(const std::string& reason);

inline int32_t GetLe32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLe32(uint8_t* p, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace kel
