// Tile data, radar colour and animation data records: entries written in place, each after
// a seek from the file's start. Empty entries of a payload leave the file's entry as it is.
// The whole payload is made sure of before the first entry is written.
#include <climits>
#include <cstring>
#include <vector>

#include "installer/file_cache.h"
#include "installer/record_io.h"
#include "installer/records.h"
#include "platform/file_stream.h"

namespace kel {

namespace {

constexpr int64_t kLandEntries = 16384;
constexpr int64_t kLandEntrySize = 26;
constexpr int64_t kStaticEntrySize = 37;
constexpr int64_t kGroupHeaderSize = 4;
constexpr int64_t kEntriesPerGroup = 32;
// The land part is 512 groups of 32 entries, each group led by a 4-byte header: 512 * (4 + 32 *
// 26) = 428032. The static groups start right behind it.
constexpr int64_t kLandPartSize = 512 * (kGroupHeaderSize + kEntriesPerGroup * kLandEntrySize);  // 428032
constexpr int64_t kStaticGroupSize = kGroupHeaderSize + kEntriesPerGroup * kStaticEntrySize;      // 1188
constexpr int64_t kFixedStaticEntries = 16384;
constexpr int64_t kLandPayload = kLandEntries * kLandEntrySize;
// The payload carries bare entries without group headers, so it is smaller than the part of the
// file that it patches: 425984 land bytes plus 606208 static bytes.
constexpr int64_t kFixedPayload = kLandPayload + kFixedStaticEntries * kStaticEntrySize;  // 1032192
constexpr int64_t kGroupCountSize = 4;

// Skips one header for each group up to and including the entry's own: entry 0 lies at 4, entry 31
// at 810, and entry 32 at 32 * 26 + 2 * 4 = 840.
int64_t LandOffset(int64_t j) { return j * kLandEntrySize + (j / kEntriesPerGroup + 1) * kGroupHeaderSize; }
// The same reckoning behind the land part: entry 0 lies at 428036 and entry 32 at 429224, one
// group of 1188 bytes further on.
int64_t StaticOffset(int64_t j) {
  return kLandPartSize + j * kStaticEntrySize + (j / kEntriesPerGroup + 1) * kGroupHeaderSize;
}

// Empty: the data bytes and the first name byte all zero; the rest of the name is not looked at.
bool IsEmptyEntry(const uint8_t* entry, int64_t data_size) {
  // The bound is inclusive so that the byte at data_size, the first of the name, is tested too:
  // bytes 0 to 6 of a land entry, 0 to 17 of a static one.
  for (int64_t i = 0; i <= data_size; ++i) {
    if (entry[i] != 0) return false;
  }
  return true;
}

// Skipped entries do not move the file position, so each write has to seek for itself.
void WriteAt(TFileStream& file, int64_t offset, const void* bytes, int64_t count) {
  file.Seek(offset, SeekOrigin::Beginning);
  file.WriteBuffer(bytes, count);
}

// Reads all 16384 entries, the empty ones too, which leaves the patch stream right behind the land
// part. Callers check the payload's size first, since entries are written as they are read.
void PatchLandEntries(TStream& patch, TFileStream& file, const std::string& what) {
  uint8_t entry[kLandEntrySize];
  for (int64_t j = 0; j < kLandEntries; ++j) {
    ReadPayload(patch, entry, kLandEntrySize, what);
    if (!IsEmptyEntry(entry, 6)) WriteAt(file, LandOffset(j), entry, kLandEntrySize);
  }
}

// Reads a record's group count, which lies behind its land entries, without consuming anything.
int32_t PeekGroupCount(TStream& patch, const std::string& what) {
  RequirePayload(patch, kLandPayload + kGroupCountSize, what);
  const int64_t start = patch.Position();
  patch.Seek(kLandPayload, SeekOrigin::Current);
  uint8_t bytes[kGroupCountSize];
  ReadPayload(patch, bytes, kGroupCountSize, what);
  // The land entries are still to be read, so the stream goes back to where the record's payload
  // began.
  patch.Seek(start, SeekOrigin::Beginning);
  return GetLe32(bytes);
}

// Adds a whole group, header included, so a file that ended on a group boundary still does.
void AppendZeroGroup(TFileStream& file) {
  static const uint8_t kZeroGroup[kStaticGroupSize] = {};
  file.Seek(0, SeekOrigin::End);
  file.WriteBuffer(kZeroGroup, kStaticGroupSize);
}

}  // namespace

void ApplyTiledata(TInstallContext& context, const TPatchRecord&, TStream& patch) {
  const std::string what = "tiledata";
  // Checked before the file is opened, so a short payload changes nothing.
  RequirePayload(patch, kFixedPayload, what);
  TFileStream& file = context.FileCache().GetStream("tiledata.mul");

  context.Log(context.Translate("Patching") + " Landtiles");
  PatchLandEntries(patch, file, what);
  context.Log(context.Translate("Patching") + " Statictiles");
  uint8_t entry[kStaticEntrySize];
  for (int64_t j = 0; j < kFixedStaticEntries; ++j) {
    ReadPayload(patch, entry, kStaticEntrySize, what);
    if (!IsEmptyEntry(entry, 17)) WriteAt(file, StaticOffset(j), entry, kStaticEntrySize);
  }
  context.Log("Tiledata " + context.Translate("Done"));
}

void ApplyVariableTiledata(TInstallContext& context, const TPatchRecord&, TStream& patch) {
  const std::string what = "variable length tiledata";
  const int32_t group_count = PeekGroupCount(patch, what);
  // The largest count let through, 67108863, gives 2147483616 entries, which still fits in 32
  // bits. Negative counts pass this test.
  if (group_count > INT32_MAX / kEntriesPerGroup) {
    RefuseRecord("tiledata group count " + std::to_string(group_count) + " too large");
  }
  // The number of entries as the format counts it, in 32-bit arithmetic; a count of 0 or
  // below names no static entry, and the land part stands all the same.
  const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(group_count) * uint32_t{kEntriesPerGroup});
  // A group count of -1 gives a count of -32, and so no static entries.
  const int64_t statics = count > 0 ? count : 0;
  // The first check reached only as far as the group count; this one covers the static entries
  // which that count announces.
  RequirePayload(patch, kLandPayload + kGroupCountSize + statics * kStaticEntrySize, what);
  TFileStream& file = context.FileCache().GetStream("tiledata.mul");

  context.Log(context.Translate("Patching") + " Landtiles");
  PatchLandEntries(patch, file, what);
  // Steps over the group count, which was already read ahead; the static entries follow it.
  patch.Seek(kGroupCountSize, SeekOrigin::Current);
  context.Log(context.Translate("Patching") + " " + std::to_string(count) + " Statictiles");
  uint8_t entry[kStaticEntrySize];
  for (int64_t j = 0; j < statics; ++j) {
    ReadPayload(patch, entry, kStaticEntrySize, what);
    // Skipped before the file is grown, so empty entries at the end of the payload add no groups.
    if (IsEmptyEntry(entry, 17)) continue;
    // With 512 static groups the file ends at 1036288, while entry 16384 belongs at 1036292,
    // behind the next header. A zero group is therefore appended first, and more than one when
    // whole groups before it were empty.
    const int64_t offset = StaticOffset(j);
    while (offset > file.Size()) AppendZeroGroup(file);
    WriteAt(file, offset, entry, kStaticEntrySize);
  }
  context.Log("Tiledata " + context.Translate("Done"));
}

void ApplyRadarcol(TInstallContext& context, const TPatchRecord& record, TStream& patch) {
  if (record.Length > 0 && record.Length % 2 != 0) {
    RefuseRecord("odd radarcol length " + std::to_string(record.Length));
  }
  // A length of zero or below means no colours; the record then writes nothing.
  const int64_t colours = record.Length > 0 ? record.Length / 2 : 0;
  const std::string what = "radarcol colours";
  RequirePayload(patch, colours * 2, what);
  TFileStream& file = context.FileCache().GetStream("radarcol.mul");

  context.Log(context.Translate("Patching") + " Radarcol");
  std::vector<uint8_t> payload(static_cast<size_t>(colours * 2));
  ReadPayload(patch, payload.data(), colours * 2, what);
  for (int64_t k = 0; k < colours; ++k) {
    const uint8_t* colour = &payload[static_cast<size_t>(k * 2)];
    // A colour is skipped only when both its bytes are zero; k still counts it, so later colours
    // keep their places.
    if ((colour[0] | colour[1]) != 0) WriteAt(file, k * 2, colour, 2);
  }
  context.Log("Radarcol " + context.Translate("Done"));
}

void ApplyAnimdata(TInstallContext& context, const TPatchRecord& record, TStream& patch) {
  // Refused before the length is cast to size_t, where a negative value would become a huge buffer
  // size.
  if (record.Length < 0) RefuseRecord("negative animdata length " + std::to_string(record.Length));
  if (record.Position < 0) RefuseRecord("negative animdata position " + std::to_string(record.Position));
  const std::string what = "animdata";
  RequirePayload(patch, record.Length, what);
  TFileStream& file = context.FileCache().GetStream("animdata.mul");
  file.Seek(record.Position, SeekOrigin::Beginning);

  context.Log(context.Translate("Patching") + " Animdata.");
  std::vector<uint8_t> bytes(static_cast<size_t>(record.Length));
  ReadPayload(patch, bytes.data(), record.Length, what);
  // The bytes go in as one block, zeros included; no entry is skipped as empty here.
  if (!bytes.empty()) WriteAt(file, record.Position, bytes.data(), record.Length);
  context.Log("Animdata " + context.Translate("Done"));
}

}  // namespace kel
