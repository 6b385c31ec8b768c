// Map records: block images merged cell by cell into a map file, walked once from its
// first block through the cached stream. Only blocks whose image sets a cell are written.
// A map file that does not fit its kind, or a payload cut short, ends the record before
// anything of the file is written.
#include <algorithm>
#include <cstring>
#include <vector>

#include "installer/record_io.h"
#include "installer/records.h"
#include "platform/exception.h"
#include "platform/file_stream.h"
#include "platform/ui/components.h"
#include "run/patcher.h"
#include "run/texts.h"

namespace kel {

namespace {

constexpr int64_t kBlockSize = 196;
constexpr int64_t kHeaderSize = 4;
constexpr int64_t kImageSize = 192;
constexpr int64_t kCellSize = 3;
constexpr int64_t kCells = 64;
constexpr int64_t kMessageInterval = 10000;

struct TMapKind {
  int32_t FileId;
  const char* FileName;
  int64_t Blocks;  // 0: as many as the record's Length holds
  const char* LogWord;
};

const TMapKind kMapKinds[] = {
    {6, "map0.mul", 393216, "Map"}, {11, "map2.mul", 57600, "Map2"}, {13, "map3.mul", 81920, "Map3"},
    {15, "map4.mul", 32761, "Map4"}, {25, "map0.mul", 0, "Map"},
};

const TMapKind& FindMapKind(int32_t file_id) {
  for (const TMapKind& kind : kMapKinds) {
    if (kind.FileId == file_id) return kind;
  }
  throw Exception("Not a map record: " + std::to_string(file_id));
}

// Copies the cells of the image that are not empty into the block; true when one was.
bool MergeImage(const uint8_t* image, uint8_t* block) {
  bool changed = false;
  for (int64_t cell = 0; cell < kCells; ++cell) {
    const uint8_t* from = image + cell * kCellSize;
    if ((from[0] | from[1] | from[2]) == 0) continue;
    std::memcpy(block + kHeaderSize + cell * kCellSize, from, kCellSize);
    changed = true;
  }
  return changed;
}

// The whole file must be blocks, and at least `needed` of them.
void RequireFittingMap(const TMapKind& kind, int64_t size, int64_t needed) {
  if (size % kBlockSize != 0) {
    throw Exception("Map file " + std::string(kind.FileName) + " does not fit: " + std::to_string(size) +
                    " bytes are not a whole number of 196-byte blocks");
  }
  if (size / kBlockSize < needed) {
    throw Exception("Map file " + std::string(kind.FileName) + " does not fit: " + std::to_string(size / kBlockSize) +
                    " blocks, " + std::to_string(needed) + " needed");
  }
}

// Shows the percentage in Geschw, touching the label only when its text changes.
class TProgressText {
 public:
  void Show(int64_t percent) {
    if (percent == shown_) return;
    shown_ = percent;
    Patcher->Geschw.SetCaption(std::to_string(percent) + " %");
  }

 private:
  int64_t shown_ = -1;
};

int64_t FixedPercent(int64_t n, int64_t total) { return n * 100 / total; }
int64_t GrowingPercent(int64_t n, int64_t total) {
  return static_cast<int64_t>(static_cast<long double>(n) / (static_cast<long double>(total) / 100));
}

// A run of consecutive blocks of the map, read in one piece while their images are merged.
// Only the blocks that changed are written back, each run of neighbours in one write, so
// the buffered stream never has to give up its read-ahead for a single block.
class TBlockWindow {
 public:
  static constexpr int64_t kBlocks = 512;

  TBlockWindow(TFileStream& map, int64_t existing, int64_t total)
      : map_(map), existing_(existing), total_(total), bytes_(static_cast<size_t>(kBlocks * kBlockSize)) {}

  // Block b, the block after the last one handed out.
  uint8_t* Block(int64_t b) {
    if (b >= first_ + count_) Load(b);
    return &bytes_[static_cast<size_t>((b - first_) * kBlockSize)];
  }
  void MarkChanged(int64_t b) { changed_[static_cast<size_t>(b - first_)] = true; }

  // Writes the changed blocks; the map then stands behind the last block handed out.
  void WriteBack() {
    for (int64_t i = 0; i < count_;) {
      if (!changed_[static_cast<size_t>(i)]) {
        ++i;
        continue;
      }
      int64_t end = i;
      while (end < count_ && changed_[static_cast<size_t>(end)]) ++end;
      map_.Seek((first_ + i) * kBlockSize, SeekOrigin::Beginning);
      map_.WriteBuffer(&bytes_[static_cast<size_t>(i * kBlockSize)], (end - i) * kBlockSize);
      i = end;
    }
    map_.Seek((first_ + count_) * kBlockSize, SeekOrigin::Beginning);
    changed_.assign(changed_.size(), false);
  }

 private:
  void Load(int64_t b) {
    WriteBack();
    first_ = b;
    count_ = std::min(kBlocks, total_ - b);
    const int64_t present = std::clamp<int64_t>(existing_ - b, 0, count_);
    if (present > 0) map_.ReadBuffer(bytes_.data(), present * kBlockSize);
  }

  TFileStream& map_;
  const int64_t existing_;  // blocks in the file before the record
  const int64_t total_;     // blocks that the record processes
  std::vector<uint8_t> bytes_;
  std::vector<bool> changed_ = std::vector<bool>(static_cast<size_t>(kBlocks), false);
  int64_t first_ = 0;
  int64_t count_ = 0;
};

// Merges `count` images into the blocks of map from block 0 (where the map stands); blocks
// at or past `existing` are appended whole with a header of 0 and every cell of their image.
void MergeBlocks(TStream& patch, TFileStream& map, int64_t count, int64_t existing, bool growing,
                 const std::string& what) {
  TProgressText progress;
  TBlockWindow window(map, existing, count);
  uint8_t image[kImageSize];
  for (int64_t n = 1; n <= count; ++n) {
    progress.Show(growing ? GrowingPercent(n, count) : FixedPercent(n, count));
    if (n % kMessageInterval == 0) ui::Application().ProcessMessages();
    ReadPayload(patch, image, kImageSize, what);
    const int64_t b = n - 1;
    uint8_t* block = window.Block(b);
    if (b < existing) {
      if (MergeImage(image, block)) window.MarkChanged(b);
    } else {
      std::memset(block, 0, kHeaderSize);
      std::memcpy(block + kHeaderSize, image, kImageSize);
      window.MarkChanged(b);
    }
  }
  window.WriteBack();
}

}  // namespace

void ApplyMap(const TPatchRecord& record, TStream& patch) {
  const TMapKind& kind = FindMapKind(record.FileId);
  const bool growing = kind.Blocks == 0;
  const int64_t count = growing ? record.Length / kImageSize : kind.Blocks;
  const std::string what = std::string(kind.FileName) + " block images";

  TFileStream& map = RunFileCache().GetStream(kind.FileName);
  const int64_t size = map.Size();
  RequireFittingMap(kind, size, growing ? 0 : count);
  RequirePayload(patch, count * kImageSize, what);
  map.Seek(0, SeekOrigin::Beginning);

  WriteLog(Tr("Patching") + " " + kind.LogWord);
  MergeBlocks(patch, map, count, size / kBlockSize, growing, what);
  Patcher->Geschw.SetCaption("");
  WriteLog(std::string(kind.LogWord) + " " + Tr("Done"));
}

}  // namespace kel
