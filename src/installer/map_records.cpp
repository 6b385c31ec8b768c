// Map records: block images merged cell by cell into a map file, walked once from its
// first block through the cached stream. Only blocks whose image sets a cell are written.
// A map file that does not fit its kind, or a payload cut short, ends the record before
// anything of the file is written.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "installer/file_cache.h"
#include "installer/record_io.h"
#include "installer/records.h"
#include "platform/exception.h"
#include "platform/file_stream.h"

namespace kel {

namespace {

constexpr int64_t kBlockSize = 196;
constexpr int64_t kHeaderSize = 4;
constexpr int64_t kImageSize = 192;
constexpr int64_t kCellSize = 3;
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

inline uint64_t Word(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// One bit per byte of the word that is not zero, bit i for byte i.
inline uint32_t NonZeroBytes(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t high = (((word & kLow7) + kLow7) | word) & ~kLow7;
  return static_cast<uint32_t>(((high >> 7) * 0x0102040810204080ULL) >> 56);
}

inline int LowestBit(uint32_t bits) {
#if defined(__GNUC__)
  return __builtin_ctz(bits);
#else
  int i = 0;
  while (!(bits & 1)) {
    bits >>= 1;
    ++i;
  }
  return i;
#endif
}

// Copies the cells of the image that are not empty into the block; true when one was.
// Eight cells fill 24 bytes, three words: runs of eight empty cells are passed over whole,
// and within a run only the cells holding a byte that is not zero are visited.
bool MergeImage(const uint8_t* image, uint8_t* block) {
  constexpr int64_t kRun = 8 * kCellSize;
  bool changed = false;
  for (int64_t run = 0; run < kImageSize; run += kRun) {
    const uint64_t a = Word(image + run);
    const uint64_t b = Word(image + run + 8);
    const uint64_t c = Word(image + run + 16);
    if ((a | b | c) == 0) continue;
    uint32_t bytes = NonZeroBytes(a) | NonZeroBytes(b) << 8 | NonZeroBytes(c) << 16;
    while (bytes != 0) {
      const int cell = LowestBit(bytes) / kCellSize;
      const int64_t at = run + cell * kCellSize;
      std::memcpy(block + kHeaderSize + at, image + at, kCellSize);
      bytes &= ~(7u << (cell * kCellSize));
    }
    changed = true;
  }
  return changed;
}

// A whole-map kind needs a file of whole blocks, at least `needed` of them. The growing kind
// takes the whole blocks there are: a part of a block at the end (left by a full disk or a
// kill while the map grew) is written over by the next block it appends.
void RequireFittingMap(const TMapKind& kind, int64_t size, int64_t needed) {
  if (kind.Blocks != 0 && size % kBlockSize != 0) {
    throw Exception("Map file " + std::string(kind.FileName) + " does not fit: " + std::to_string(size) +
                    " bytes are not a whole number of 196-byte blocks");
  }
  if (size / kBlockSize < needed) {
    throw Exception("Map file " + std::string(kind.FileName) + " does not fit: " + std::to_string(size / kBlockSize) +
                    " blocks, " + std::to_string(needed) + " needed");
  }
}

// Shows as the step text the percentage of the blocks done: n * 100 div total for the whole-map
// kinds, the whole part of n / (total / 100) for the growing kind. The percentage is worked
// out only from one block before each block where it can change, and the label is touched
// only when its text changes.
class TProgressText {
 public:
  TProgressText(TInstallContext& context, int64_t total, bool growing)
      : context_(context), total_(total), growing_(growing) {}

  void Show(int64_t n) {
    if (n < next_check_) return;
    const int64_t percent = Percent(n);
    if (percent != shown_) {
      shown_ = percent;
      context_.SetStepText(std::to_string(percent) + " %");
    }
    const int64_t next_change = ((shown_ + 1) * total_ + 99) / 100;
    next_check_ = std::max(n + 1, next_change - 1);
  }

 private:
  int64_t Percent(int64_t n) const {
    if (!growing_) return n * 100 / total_;
    return static_cast<int64_t>(static_cast<long double>(n) / (static_cast<long double>(total_) / 100));
  }

  TInstallContext& context_;
  const int64_t total_;
  const bool growing_;
  int64_t shown_ = -1;
  int64_t next_check_ = 0;
};

// A run of consecutive blocks of the map and their images, each read in one piece while
// the images are merged. Only the blocks that changed are written back, each run of
// neighbours in one write, so the buffered stream never gives up its read-ahead for a
// single block and no block costs a call of its own.
class TBlockWindow {
 public:
  static constexpr int64_t kBlocks = 2048;

  TBlockWindow(TStream& patch, TFileStream& map, int64_t existing, const std::string& what)
      : patch_(patch), map_(map), existing_(existing), what_(what) {}

  // Reads the images of blocks first .. first + count - 1 and the blocks that exist.
  void Load(int64_t first, int64_t count) {
    first_ = first;
    count_ = count;
    ReadPayload(patch_, images_.data(), count * kImageSize, what_);
    const int64_t present = std::clamp<int64_t>(existing_ - first, 0, count);
    if (present > 0) map_.ReadBuffer(blocks_.data(), present * kBlockSize);
    changed_.fill(false);
  }

  // Merges the image of block b into it; a block past the file's end takes its whole image.
  void Apply(int64_t b) {
    const int64_t i = b - first_;
    const uint8_t* image = &images_[static_cast<size_t>(i * kImageSize)];
    uint8_t* block = &blocks_[static_cast<size_t>(i * kBlockSize)];
    if (b < existing_) {
      changed_[static_cast<size_t>(i)] = MergeImage(image, block);
    } else {
      std::memset(block, 0, kHeaderSize);
      std::memcpy(block + kHeaderSize, image, kImageSize);
      changed_[static_cast<size_t>(i)] = true;
    }
  }

  // Writes the changed blocks; the map then stands behind the window's last block.
  void WriteBack() {
    for (int64_t i = 0; i < count_;) {
      if (!changed_[static_cast<size_t>(i)]) {
        ++i;
        continue;
      }
      int64_t end = i;
      while (end < count_ && changed_[static_cast<size_t>(end)]) ++end;
      map_.Seek((first_ + i) * kBlockSize, SeekOrigin::Beginning);
      map_.WriteBuffer(&blocks_[static_cast<size_t>(i * kBlockSize)], (end - i) * kBlockSize);
      i = end;
    }
    map_.Seek((first_ + count_) * kBlockSize, SeekOrigin::Beginning);
  }

 private:
  TStream& patch_;
  TFileStream& map_;
  const int64_t existing_;  // blocks in the file before the record
  const std::string& what_;
  std::array<uint8_t, kBlocks * kImageSize> images_;
  std::array<uint8_t, kBlocks * kBlockSize> blocks_;
  std::array<bool, kBlocks> changed_;
  int64_t first_ = 0;
  int64_t count_ = 0;
};

// Merges `count` images into the blocks of map from block 0 (where the map stands); blocks
// at or past `existing` are appended whole with a header of 0 and every cell of their image.
void MergeBlocks(TInstallContext& context, TStream& patch, TFileStream& map, int64_t count, int64_t existing,
                 bool growing, const std::string& what) {
  TProgressText progress(context, count, growing);
  int64_t next_messages = kMessageInterval;
  auto window = std::make_unique<TBlockWindow>(patch, map, existing, what);
  for (int64_t first = 0; first < count; first += TBlockWindow::kBlocks) {
    const int64_t last = std::min(count, first + TBlockWindow::kBlocks);
    window->Load(first, last - first);
    for (int64_t n = first + 1; n <= last; ++n) {
      progress.Show(n);
      if (n == next_messages) {
        context.ProcessMessages();
        next_messages += kMessageInterval;
      }
      window->Apply(n - 1);
    }
    window->WriteBack();
  }
}

}  // namespace

void ApplyMap(TInstallContext& context, const TPatchRecord& record, TStream& patch) {
  const TMapKind& kind = FindMapKind(record.FileId);
  const bool growing = kind.Blocks == 0;
  const int64_t count = growing ? record.Length / kImageSize : kind.Blocks;
  const std::string what = std::string(kind.FileName) + " block images";

  TFileStream& map = context.FileCache().GetStream(kind.FileName);
  const int64_t size = map.Size();
  RequireFittingMap(kind, size, growing ? 0 : count);
  RequirePayload(patch, count * kImageSize, what);
  map.Seek(0, SeekOrigin::Beginning);

  context.Log(context.Translate("Patching") + " " + kind.LogWord);
  MergeBlocks(context, patch, map, count, size / kBlockSize, growing, what);
  context.SetStepText("");
  context.Log(std::string(kind.LogWord) + " " + context.Translate("Done"));
}

}  // namespace kel
