// The height change command: adds one delta to the heights of the ground cells, of the
// static objects, or of both, on every tile of a rectangle of one map. The rectangle and
// every statics range that it will scan are checked against the map's files first, so a
// rectangle that does not fit changes nothing and no scan runs past a file's end.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "installer/file_cache.h"
#include "installer/record_io.h"
#include "installer/records.h"
#include "platform/exception.h"
#include "platform/file_stream.h"

namespace kel {

namespace {

constexpr int64_t kPayloadSize = 25;
constexpr int64_t kBlockSize = 196;
constexpr int64_t kCellZ = 4 + 2;  // Z of cell 0: behind the block header and the TileId
constexpr int64_t kCellSize = 3;
constexpr int64_t kEntrySize = 12;
constexpr int64_t kStaticSize = 7;
constexpr int64_t kStaticZ = 4;

struct TChPayload {
  int32_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  uint8_t MapIndex = 0;
  uint16_t MapHeight = 0;
  uint8_t PatchTerrain = 0;
  uint8_t PatchStatics = 0;
  int32_t DeltaZ = 0;

  bool Empty() const { return X2 < X1 || Y2 < Y1; }
  int64_t BlocksPerColumn() const { return MapHeight >> 3; }
  int64_t Block(int64_t x, int64_t y) const { return x / 8 * BlocksPerColumn() + y / 8; }
  uint8_t Delta() const { return static_cast<uint8_t>(DeltaZ); }
};

// The open files that the switches ask for; nullptr for the others.
struct TChFiles {
  TFileStream* Map = nullptr;
  TFileStream* Index = nullptr;
  TFileStream* Statics = nullptr;
  std::string MapName, IndexName, StaticsName;
};

TChPayload ReadChPayload(TStream& patch) {
  uint8_t b[kPayloadSize];
  ReadPayload(patch, b, kPayloadSize, "height change");
  TChPayload p;
  p.X1 = GetLe32(b);
  p.Y1 = GetLe32(b + 4);
  p.X2 = GetLe32(b + 8);
  p.Y2 = GetLe32(b + 12);
  p.MapIndex = b[16];
  p.MapHeight = static_cast<uint16_t>(b[17] | b[18] << 8);
  p.PatchTerrain = b[19];
  p.PatchStatics = b[20];
  p.DeltaZ = GetLe32(b + 21);
  return p;
}

std::string LogText(const TChPayload& p) {
  char text[160];
  std::snprintf(text, sizeof text, "CH: %d,%d %d,%d %d %d %d %d %d", p.X1, p.Y1, p.X2, p.Y2, p.MapIndex, p.MapHeight,
                p.PatchTerrain, p.PatchStatics, p.DeltaZ);
  return text;
}

// The files are asked of the cache only when a switch needs them.
TChFiles OpenFiles(TInstallContext& context, const TChPayload& p) {
  TChFiles files;
  const std::string n = std::to_string(p.MapIndex);
  files.MapName = "map" + n + ".mul";
  files.IndexName = "staidx" + n + ".mul";
  files.StaticsName = "statics" + n + ".mul";
  if (p.PatchTerrain) files.Map = &context.FileCache().GetStream(files.MapName);
  if (p.PatchStatics) {
    files.Index = &context.FileCache().GetStream(files.IndexName);
    files.Statics = &context.FileCache().GetStream(files.StaticsName);
  }
  return files;
}

[[noreturn]] void Refuse(const TChPayload& p, const std::string& reason) {
  throw Exception("Height change " + std::to_string(p.X1) + "," + std::to_string(p.Y1) + " " + std::to_string(p.X2) +
                  "," + std::to_string(p.Y2) + " refused: " + reason);
}

bool IsEmptyEntry(int32_t offset, int32_t length) { return offset == -1 || length == -1; }

// Every index entry of the rectangle's blocks must name a range inside the statics file.
void CheckStaticsRanges(const TChPayload& p, TChFiles& files) {
  const int64_t statics_size = files.Statics->Size();
  const int64_t first_row = p.Y1 / 8, rows = p.Y2 / 8 - first_row + 1;
  std::vector<uint8_t> entries(static_cast<size_t>(rows * kEntrySize));
  for (int64_t column = p.X1 / 8; column <= p.X2 / 8; ++column) {
    const int64_t first_block = column * p.BlocksPerColumn() + first_row;
    files.Index->SetPosition(first_block * kEntrySize);
    files.Index->ReadBuffer(entries.data(), rows * kEntrySize);
    for (int64_t i = 0; i < rows; ++i) {
      const int32_t offset = GetLe32(&entries[i * kEntrySize]);
      const int32_t length = GetLe32(&entries[i * kEntrySize + 4]);
      if (IsEmptyEntry(offset, length) || length == 0) continue;
      if (offset >= 0 && length >= 0 && static_cast<int64_t>(offset) + length <= statics_size) continue;
      Refuse(p, "entry " + std::to_string(first_block + i) + " of " + files.IndexName + " names bytes " +
                    std::to_string(offset) + " to " + std::to_string(static_cast<int64_t>(offset) + length) + " of " +
                    files.StaticsName + ", which has " + std::to_string(statics_size) + " bytes");
    }
  }
}

// Only tiles of whole blocks of the map, inside the files that the switches ask for.
void CheckRectangle(const TChPayload& p, TChFiles& files) {
  if (p.Empty()) return;
  const int64_t rows = p.BlocksPerColumn() * 8;
  if (rows == 0) Refuse(p, "a map height of " + std::to_string(p.MapHeight) + " holds no block");
  if (p.X1 < 0 || p.Y1 < 0 || p.Y2 >= rows) {
    Refuse(p, "the rectangle lies outside the map, whose rows are 0 to " + std::to_string(rows - 1));
  }
  const int64_t last_block = p.Block(p.X2, p.Y2);
  if (files.Map && files.Map->Size() < (last_block + 1) * kBlockSize) {
    Refuse(p, files.MapName + " has " + std::to_string(files.Map->Size() / kBlockSize) + " blocks, block " +
                  std::to_string(last_block) + " is needed");
  }
  if (files.Index) {
    if (files.Index->Size() < (last_block + 1) * kEntrySize) {
      Refuse(p, files.IndexName + " has " + std::to_string(files.Index->Size() / kEntrySize) + " entries, entry " +
                    std::to_string(last_block) + " is needed");
    }
    CheckStaticsRanges(p, files);
  }
}

// A range of one file held in memory across the tiles that share it (the tiles of one block
// follow each other in the loop), written back before another range is loaded and at the
// end, so a block costs one read and one write per visit instead of one per tile.
class TCachedRange {
 public:
  explicit TCachedRange(TFileStream* file) : file_(file) {}

  uint8_t* Get(int64_t start, int64_t length) {
    if (start != start_ || length != static_cast<int64_t>(bytes_.size())) {
      WriteBack();
      bytes_.resize(static_cast<size_t>(length));
      start_ = -1;
      file_->SetPosition(start);
      file_->ReadBuffer(bytes_.data(), length);
      start_ = start;
    }
    return bytes_.data();
  }
  void MarkChanged() { changed_ = true; }
  void WriteBack() {
    if (!changed_) return;
    file_->SetPosition(start_);
    file_->WriteBuffer(bytes_.data(), static_cast<int64_t>(bytes_.size()));
    changed_ = false;
  }

 private:
  TFileStream* file_;
  std::vector<uint8_t> bytes_;
  int64_t start_ = -1;
  bool changed_ = false;
};

// Objects of a block's range are taken in pieces of whole objects.
constexpr int64_t kStaticsPiece = 64 * 1024 / kStaticSize * kStaticSize;

class TTileEditor {
 public:
  TTileEditor(const TChFiles& files, uint8_t delta)
      : files_(files), delta_(delta), map_(files.Map), statics_(files.Statics) {}

  // The block is written back for every tile, also when the delta leaves it as it was.
  void ChangeTerrain(int64_t block, int64_t cell) {
    uint8_t* bytes = map_.Get(block * kBlockSize, kBlockSize);
    bytes[kCellZ + cell * kCellSize] = static_cast<uint8_t>(bytes[kCellZ + cell * kCellSize] + delta_);
    map_.MarkChanged();
  }

  // Every object of the block that stands on the tile; a partial object at the end of the
  // block's range is not one.
  void ChangeStatics(int64_t block, uint8_t x, uint8_t y) {
    uint8_t entry[kEntrySize];
    files_.Index->SetPosition(block * kEntrySize);
    files_.Index->ReadBuffer(entry, kEntrySize);
    const int32_t offset = GetLe32(entry), length = GetLe32(entry + 4);
    if (IsEmptyEntry(offset, length) || length == 0) return;
    const int64_t end = offset + length / kStaticSize * kStaticSize;
    for (int64_t piece = offset; piece < end; piece += kStaticsPiece) {
      const int64_t size = std::min(kStaticsPiece, end - piece);
      uint8_t* objects = statics_.Get(piece, size);
      for (uint8_t* object = objects; object < objects + size; object += kStaticSize) {
        if (object[2] != x || object[3] != y) continue;
        object[kStaticZ] = static_cast<uint8_t>(object[kStaticZ] + delta_);
        statics_.MarkChanged();
      }
    }
  }

  void WriteBack() {
    if (files_.Map) map_.WriteBack();
    if (files_.Statics) statics_.WriteBack();
  }

 private:
  const TChFiles& files_;
  const uint8_t delta_;
  TCachedRange map_;
  TCachedRange statics_;
};

// 100 k / total, rounded to the nearest whole number, halves to the even one.
int64_t RoundedPercent(int64_t k, int64_t total) {
  const int64_t q = k * 100 / total, r = k * 100 % total;
  if (2 * r > total || (2 * r == total && q % 2 != 0)) return q + 1;
  return q;
}

// The step text is touched only when it changes.
class TTileProgress {
 public:
  TTileProgress(TInstallContext& context, int64_t total) : context_(context), total_(total) {}
  void Show(int64_t done) {
    const int64_t percent = RoundedPercent(done, total_);
    if (percent == shown_) return;
    shown_ = percent;
    context_.SetStepText(std::to_string(percent) + " %");
  }

 private:
  TInstallContext& context_;
  int64_t total_;
  int64_t shown_ = -1;
};

void ChangeTiles(TInstallContext& context, const TChPayload& p, const TChFiles& files) {
  const int64_t height = static_cast<int64_t>(p.Y2) - p.Y1 + 1;
  TTileProgress progress(context, (static_cast<int64_t>(p.X2) - p.X1 + 1) * height);
  TTileEditor editor(files, p.Delta());
  try {
    for (int64_t x = p.X1; x <= p.X2; ++x) {
      for (int64_t y = p.Y1; y <= p.Y2; ++y) {
        const int64_t block = p.Block(x, y);
        if (files.Map) editor.ChangeTerrain(block, y % 8 * 8 + x % 8);
        if (files.Index) editor.ChangeStatics(block, static_cast<uint8_t>(x % 8), static_cast<uint8_t>(y % 8));
        progress.Show((x - p.X1) * height + (y - p.Y1));
        context.ProcessMessages();
        // Without either switch no file bounds the rectangle and no tile changes: the player's
        // cancel ends the walk, which may otherwise go on for hours, and loses nothing.
        if (!files.Map && !files.Index && context.Cancelled()) return;
      }
    }
  } catch (...) {
    // The tiles done so far stay done, as they would with every block written at once.
    try {
      editor.WriteBack();
    } catch (...) {
    }
    throw;
  }
  editor.WriteBack();
}

}  // namespace

void ChangeHeights(TInstallContext& context, TStream& patch) {
  const TChPayload payload = ReadChPayload(patch);
  context.Log(LogText(payload));
  TChFiles files = OpenFiles(context, payload);
  CheckRectangle(payload, files);
  if (!payload.Empty()) ChangeTiles(context, payload, files);
  context.Log(context.Translate("Done"));
}

}  // namespace kel
