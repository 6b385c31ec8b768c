// The reindex command: rebuilds one index family compactly. Every live item is copied in
// the order of the index, right behind the one before, into a new pair of files; entry n
// stays entry n, empty entries become {-1, -1, -1}, and bytes that no entry names are left
// behind. The previous pair stays as the ".bak" backups.
//
// The new pair is built beside the current one and takes its place only when it is
// complete and on the disk (see index_rebuild.h), and an index that the rebuild could not
// copy whole is refused before anything is created, so a failure or a kill at any moment
// leaves a whole family.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "installer/file_cache.h"
#include "installer/index_rebuild.h"
#include "installer/record_io.h"
#include "installer/records.h"
#include "platform/exception.h"
#include "platform/file_stream.h"

namespace kel {

namespace {

struct TReindexFamily {
  int Code;
  const char* Word;
  const char* IndexFile;
  const char* DataFile;
};

const TReindexFamily kReindexFamilies[] = {
    {1, "Art", "artidx.mul", "art.mul"},          {2, "Gumps", "gumpidx.mul", "gumpart.mul"},
    {3, "Sound", "soundidx.mul", "sound.mul"},    {4, "Statics", "staidx0.mul", "statics0.mul"},
    {5, "Textures", "texidx.mul", "texmaps.mul"},
};

constexpr int64_t kEntrySize = 12;
constexpr int64_t kProgressInterval = 100;      // entries between two progress texts
constexpr int64_t kScanEntries = 64 * 1024 / kEntrySize;  // entries read at once by the check

const TReindexFamily& FindReindexFamily(int code) {
  for (const TReindexFamily& family : kReindexFamilies) {
    if (family.Code == code) return family;
  }
  throw Exception("No index family to reindex for command code " + std::to_string(code));
}

bool IsEmpty(const TIndexEntry& entry) { return entry.Offset == -1 || entry.Length == -1; }

TIndexEntry DecodeEntry(const uint8_t* bytes) {
  return TIndexEntry{GetLe32(bytes), GetLe32(bytes + 4), GetLe32(bytes + 8)};
}

void WriteEntry(TStream& index, const TIndexEntry& entry) {
  uint8_t bytes[kEntrySize];
  PutLe32(bytes, entry.Offset);
  PutLe32(bytes + 4, entry.Length);
  PutLe32(bytes + 8, entry.Extra);
  index.WriteBuffer(bytes, kEntrySize);
}

[[noreturn]] void Refuse(const TReindexFamily& family, const std::string& reason) {
  throw Exception("Reindex of " + std::string(family.Word) + " refused: " + reason);
}

// Every live entry must name bytes inside the old data file, and the rebuilt data must stay
// within what a 32-bit offset can name (an item named twice is copied twice). Reads the
// index only; leaves it at its start.
void CheckOldIndex(const TReindexFamily& family, TStream& old_index, int64_t data_size) {
  const int64_t size = old_index.Size();
  if (size % kEntrySize != 0) {
    Refuse(family, std::string(family.IndexFile) + " has " + std::to_string(size) +
                       " bytes, not a whole number of 12-byte entries");
  }
  std::vector<uint8_t> block(static_cast<size_t>(kScanEntries * kEntrySize));
  int64_t new_size = 0;
  old_index.SetPosition(0);
  for (int64_t first = 0; first * kEntrySize < size; first += kScanEntries) {
    const int64_t count = std::min(kScanEntries, size / kEntrySize - first);
    old_index.ReadBuffer(block.data(), count * kEntrySize);
    for (int64_t i = 0; i < count; ++i) {
      const TIndexEntry entry = DecodeEntry(block.data() + i * kEntrySize);
      // An item of no bytes copies nothing, wherever its offset points.
      if (IsEmpty(entry) || entry.Length == 0) continue;
      const std::string name = "entry " + std::to_string(first + i) + " of " + family.IndexFile;
      if (entry.Offset < 0) Refuse(family, name + " has the offset " + std::to_string(entry.Offset));
      if (entry.Length < 0) Refuse(family, name + " has the length " + std::to_string(entry.Length));
      const int64_t end = static_cast<int64_t>(entry.Offset) + entry.Length;
      if (end > data_size) {
        Refuse(family, name + " names bytes " + std::to_string(entry.Offset) + " to " + std::to_string(end) + " of " +
                           family.DataFile + ", which has " + std::to_string(data_size) + " bytes");
      }
      if (new_size > std::numeric_limits<int32_t>::max()) {
        Refuse(family, name + " would start beyond the 2 GiB that an index entry can name");
      }
      new_size += entry.Length;
    }
  }
  old_index.SetPosition(0);
}

struct TReindexStreams {
  std::unique_ptr<TFileStream> OldIndex, OldData, NewIndex, NewData;
};

// A rebuild of an earlier run that was cut off is finished (or its leftovers deleted)
// before the current pair is read.
void RecoverEarlierRebuild(TInstallContext& context, const TReindexFamily& family, const TRebuildFiles& files) {
  const TRecovery recovery = RecoverRebuild(files);
  if (recovery == TRecovery::InstallFinished) {
    context.Log("Finished the interrupted reindex of " + std::string(family.Word));
  } else if (recovery == TRecovery::LeftoversDeleted) {
    context.Log("Deleted the leftovers of an interrupted reindex of " + std::string(family.Word));
  }
}

// Opens the current pair, checks it and creates the new pair's files. Nothing is created
// unless the current pair opens and passes the check.
void OpenStreams(TInstallContext& context, const TReindexFamily& family, const TRebuildFiles& files,
                 TReindexStreams& streams) {
  context.Log("Open Files");
  streams.OldIndex = std::make_unique<TFileStream>(files.Index, FileMode::OpenRead, true);
  streams.OldData = std::make_unique<TFileStream>(files.Data, FileMode::OpenRead, true);
  CheckOldIndex(family, *streams.OldIndex, streams.OldData->Size());
  BeginRebuild(files);
  streams.NewIndex = std::make_unique<TFileStream>(files.IndexPart, FileMode::Create, true);
  streams.NewData = std::make_unique<TFileStream>(files.DataNew, FileMode::Create, true);
}

// Appends items of the old data to the new data, in the order in which they are given
// (the order of the index). Items are gathered into a batch of bounded size and read from
// the old data in the order of their offsets: items that lie close together are read in
// one piece, however the index orders them, so a family whose items follow each other costs
// a few large reads and one whose items lie in no order costs no more reads than it must.
// Items larger than a read piece are streamed through in pieces of that size.
class TItemCopier {
 public:
  TItemCopier(TFileStream& from, TFileStream& to) : from_(from), to_(to) {}

  void Append(int64_t offset, int64_t length) {
    if (length <= 0) return;
    if (length > kReadPiece) {
      Flush();
      return Stream(offset, length);
    }
    if (batch_bytes_ + length > kBatchBytes) Flush();
    items_.push_back(TItem{offset, length, batch_bytes_});
    batch_bytes_ += length;
  }

  // Writes what the batch still holds; the copy is complete afterwards.
  void Flush() {
    if (items_.empty()) return;
    if (batch_.empty()) batch_.resize(kBatchBytes);
    if (piece_.empty()) piece_.resize(kReadPiece);
    std::sort(items_.begin(), items_.end(), [](const TItem& a, const TItem& b) { return a.offset < b.offset; });
    for (size_t first = 0; first < items_.size();) {
      // The run of items that one read takes: each begins at most kGap behind the run's end.
      const int64_t start = items_[first].offset;
      int64_t end = start + items_[first].length;
      size_t last = first + 1;
      while (last < items_.size() && items_[last].offset <= end + kGap &&
             std::max(end, items_[last].offset + items_[last].length) - start <= kReadPiece) {
        end = std::max(end, items_[last].offset + items_[last].length);
        ++last;
      }
      from_.ReadAt(piece_.data(), end - start, start);
      for (size_t i = first; i < last; ++i) {
        std::memcpy(&batch_[static_cast<size_t>(items_[i].slot)], &piece_[static_cast<size_t>(items_[i].offset - start)],
                    static_cast<size_t>(items_[i].length));
      }
      first = last;
    }
    to_.WriteBuffer(batch_.data(), batch_bytes_);
    Written(batch_bytes_);
    items_.clear();
    batch_bytes_ = 0;
  }

 private:
  struct TItem {
    int64_t offset, length;
    int64_t slot;  // where the item lies in the batch
  };
  static constexpr int64_t kBatchBytes = 4 << 20;
  static constexpr int64_t kReadPiece = 256 * 1024;
  // Bytes between two items that are read along rather than paying a read of their own.
  static constexpr int64_t kGap = 4096;

  void Stream(int64_t offset, int64_t length) {
    if (piece_.empty()) piece_.resize(kReadPiece);
    for (int64_t done = 0; done < length;) {
      const int64_t n = std::min(length - done, kReadPiece);
      from_.ReadAt(piece_.data(), n, offset + done);
      to_.WriteBuffer(piece_.data(), n);
      Written(n);
      done += n;
    }
  }

  // The new data goes to the disk while the copy goes on, so that the final sync, which
  // makes the pair durable before it is put in place, has little left to wait for.
  void Written(int64_t n) {
    unsynced_ += n;
    if (unsynced_ < kWriteBackStep) return;
    to_.StartWriteBack();
    unsynced_ = 0;
  }
  static constexpr int64_t kWriteBackStep = 8 << 20;
  int64_t unsynced_ = 0;

  TFileStream& from_;
  TFileStream& to_;
  std::vector<TItem> items_;
  int64_t batch_bytes_ = 0;
  std::vector<uint8_t> batch_;
  std::vector<uint8_t> piece_;
};

void ShowProgress(TInstallContext& context, int64_t position, int64_t size) {
  context.SetStepText(std::to_string(position * 100 / size) + "%");
  context.ProcessMessages();
}

void CopyEntries(TInstallContext& context, TReindexStreams& streams) {
  TFileStream& old_index = *streams.OldIndex;
  const int64_t size = old_index.Size();
  TItemCopier copier(*streams.OldData, *streams.NewData);
  int64_t new_size = 0;
  uint8_t bytes[kEntrySize];
  for (int64_t n = 0; n * kEntrySize < size; ++n) {
    if (n % kProgressInterval == 0) ShowProgress(context, n * kEntrySize, size);
    old_index.ReadBuffer(bytes, kEntrySize);
    const TIndexEntry entry = DecodeEntry(bytes);
    if (IsEmpty(entry)) {
      WriteEntry(*streams.NewIndex, TIndexEntry{});
      continue;
    }
    WriteEntry(*streams.NewIndex, TIndexEntry{static_cast<int32_t>(new_size), entry.Length, entry.Extra});
    copier.Append(entry.Offset, entry.Length);
    new_size += entry.Length;
  }
  copier.Flush();
}

// The new pair, copied, closed and on the disk; on a failure its files are deleted and the
// current pair is left as it was.
void BuildNewPair(TInstallContext& context, const TReindexFamily& family, const TRebuildFiles& files) {
  try {
    TReindexStreams streams;
    try {
      OpenStreams(context, family, files, streams);
    } catch (const std::exception& e) {
      throw Exception(e.what());
    }
    context.AddMessage("Reindexing " + std::string(family.Word) + ".");
    context.Log(context.Translate("Start reindication"));
    CopyEntries(context, streams);
    context.SetStepText("");
    streams.OldIndex->Close();
    streams.OldData->Close();
    streams.NewIndex->Sync();
    streams.NewIndex->Close();
    streams.NewData->Sync();
    streams.NewData->Close();
  } catch (...) {
    DiscardRebuild(files);
    throw;
  }
}

void CloseCachedStreams(TFileCache& cache, const TReindexFamily& family) {
  cache.CloseStream(family.IndexFile);
  cache.CloseStream(family.DataFile);
}

}  // namespace

std::vector<std::string> RecoverReindexes(TInstallContext& context) {
  TFileCache& cache = context.FileCache();
  std::vector<std::string> failures;
  for (const TReindexFamily& family : kReindexFamilies) {
    try {
      CloseCachedStreams(cache, family);
      RecoverEarlierRebuild(context, family, TRebuildFiles(cache.Path(), family.IndexFile, family.DataFile));
    } catch (const std::exception& e) {
      failures.push_back("The reindex of " + std::string(family.Word) +
                         " that an earlier run began cannot be finished: " + e.what());
      context.Log(failures.back());
    }
  }
  return failures;
}

void Reindex(TInstallContext& context, int code) {
  const TReindexFamily& family = FindReindexFamily(code);
  const std::string word = family.Word;
  TFileCache& cache = context.FileCache();
  context.Log(context.Translate("Preparing reindex"));
  context.Log("Free " + word);
  CloseCachedStreams(cache, family);
  context.Log("Backup " + word);
  const TRebuildFiles files(cache.Path(), family.IndexFile, family.DataFile);
  try {
    RecoverEarlierRebuild(context, family, files);
  } catch (const std::exception& e) {
    throw Exception(e.what());
  }
  BuildNewPair(context, family, files);
  CommitRebuild(files);
  InstallRebuild(files);
  context.AddMessage(context.Translate("Reindexing of") + " " + word + " " + context.Translate("Done"));
  context.ProcessMessages();
}

}  // namespace kel
