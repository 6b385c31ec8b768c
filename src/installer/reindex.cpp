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
constexpr int64_t kWindowSize = 256 * 1024;     // old data read at once
constexpr int kWindows = 4;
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

// Appends items of the old data to the new data. The items of a family, taken in the order
// of its index, come from a few places that each advance through the old data (the items
// as first shipped, and those that patches appended later), so the old data is read
// through a few windows, one following each such place, and each byte is read about once.
// Items larger than a window are streamed through in chunks of a window's size.
class TItemCopier {
 public:
  TItemCopier(TFileStream& from, TFileStream& to) : from_(from), to_(to), from_size_(from.Size()) {}

  void Append(int64_t offset, int64_t length) {
    if (length <= 0) return;
    if (length > kWindowSize) return Stream(offset, length);
    TWindow& window = WindowFor(offset, length);
    window.used = ++clock_;
    to_.WriteBuffer(window.bytes.data() + (offset - window.start), length);
    Written(length);
  }

 private:
  struct TWindow {
    std::vector<uint8_t> bytes;
    int64_t start = 0;
    int64_t length = 0;
    uint64_t used = 0;
  };

  // A window holding the item; else the window that ends where the item begins (the place
  // moves on) or the one used longest ago is loaded from the item's start.
  TWindow& WindowFor(int64_t offset, int64_t length) {
    TWindow* victim = &windows_[0];
    for (TWindow& w : windows_) {
      if (w.length > 0 && w.start <= offset && offset + length <= w.start + w.length) return w;
    }
    for (TWindow& w : windows_) {
      if (w.length > 0 && w.start + w.length == offset) {
        victim = &w;
        break;
      }
      if (w.used < victim->used) victim = &w;
    }
    Load(*victim, offset);
    return *victim;
  }

  void Load(TWindow& window, int64_t offset) {
    if (window.bytes.empty()) window.bytes.resize(kWindowSize);
    window.length = 0;
    window.start = offset;
    const int64_t n = std::min(kWindowSize, from_size_ - offset);
    from_.SetPosition(offset);
    from_.ReadBuffer(window.bytes.data(), n);
    window.length = n;
  }

  void Stream(int64_t offset, int64_t length) {
    if (chunk_.empty()) chunk_.resize(kWindowSize);
    from_.SetPosition(offset);
    for (int64_t left = length; left > 0;) {
      const int64_t n = std::min(left, kWindowSize);
      from_.ReadBuffer(chunk_.data(), n);
      to_.WriteBuffer(chunk_.data(), n);
      Written(n);
      left -= n;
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
  const int64_t from_size_;
  TWindow windows_[kWindows];
  std::vector<uint8_t> chunk_;
  uint64_t clock_ = 0;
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
