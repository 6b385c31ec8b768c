// Index-family records: the item's bytes are appended to the family's data file and its
// index entry is rewritten to point at them. The whole payload and the item's offset are
// made sure of before anything is written, and the item reaches the data file before its
// entry names it.
#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "installer/file_cache.h"
#include "installer/record_io.h"
#include "installer/records.h"
#include "platform/file_stream.h"

namespace kel {

namespace {

const TIndexFamily kFamilies[] = {
    {1, "anim.idx", "anim.mul", "Anim"},           {2, "artidx.mul", "art.mul", "Art"},
    {3, "gumpidx.mul", "gumpart.mul", "Gump"},     {4, "texidx.mul", "texmaps.mul", "Tex"},
    {5, "staidx0.mul", "statics0.mul", "Statics"}, {9, "soundidx.mul", "sound.mul", "Sound"},
    {12, "staidx2.mul", "statics2.mul", "Statics2"}, {14, "staidx3.mul", "statics3.mul", "Statics3"},
    {16, "staidx4.mul", "statics4.mul", "Statics4"}, {18, "anim2.idx", "anim2.mul", "Anim2"},
    {19, "anim3.idx", "anim3.mul", "Anim3"},       {20, "anim4.idx", "anim4.mul", "Anim4"},
    {21, "anim5.idx", "anim5.mul", "Anim5"},
};

constexpr int64_t kEntrySize = 12;

std::string ItemName(const TIndexFamily& family) {
  std::string word = family.LogWord;
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word + " item";
}

void EncodeEntry(uint8_t* bytes, const TIndexEntry& entry) {
  PutLe32(bytes, entry.Offset);
  PutLe32(bytes + 4, entry.Length);
  PutLe32(bytes + 8, entry.Extra);
}

// Extends the index file with empty entries, from its end wherever that lies, until it
// reaches position; written in large blocks of whole entries (all bytes 0xFF).
void FillWithEmptyEntries(TFileStream& index, int64_t position) {
  const int64_t size = index.Size();
  if (position <= size) return;
  constexpr int64_t kBlockEntries = 64 * 1024 / kEntrySize;
  static const std::vector<uint8_t> kEmptyBlock(static_cast<size_t>(kBlockEntries * kEntrySize), 0xFF);
  index.Seek(0, SeekOrigin::End);
  for (int64_t left = (position - size + kEntrySize - 1) / kEntrySize; left > 0;) {
    const int64_t entries = std::min(left, kBlockEntries);
    index.WriteBuffer(kEmptyBlock.data(), entries * kEntrySize);
    left -= entries;
  }
}

}  // namespace

const TIndexFamily* FindIndexFamily(int32_t file_id) {
  for (const TIndexFamily& family : kFamilies) {
    if (family.FileId == file_id) return &family;
  }
  return nullptr;
}

void ApplyIndexFamily(TInstallContext& context, const TIndexFamily& family, const TPatchRecord& record,
                      TStream& patch) {
  if (record.Position < 0) {
    RefuseRecord("negative index position " + std::to_string(record.Position) + " for " + family.IndexFile);
  }
  const std::string what = ItemName(family);
  RequirePayload(patch, record.Length, what);

  TFileCache& cache = context.FileCache();
  TFileStream& index = cache.GetStream(family.IndexFile);
  TFileStream& data = cache.GetStream(family.DataFile);
  const int64_t data_end = data.Seek(0, SeekOrigin::End);
  // An entry names its item by a signed 32-bit offset: an item that would start beyond it
  // could never be found again, by the game or by a later reindex.
  if (data_end > std::numeric_limits<int32_t>::max()) {
    RefuseRecord(std::string(family.DataFile) + " has " + std::to_string(data_end) +
                 " bytes, and an index entry cannot name an item that starts beyond 2 GiB");
  }
  FillWithEmptyEntries(index, record.Position);
  index.Seek(record.Position, SeekOrigin::Beginning);

  TIndexEntry entry;
  entry.Offset = static_cast<int32_t>(data_end);
  entry.Length = record.Length;
  entry.Extra = record.Extra;

  context.Log(context.Translate("Patching") + " " + family.LogWord + ". Index: " +
              std::to_string(record.Position / kEntrySize));
  // The item's bytes reach the data file before the entry names them: after a full disk
  // the index never points at bytes that are not there.
  if (record.Length > 0) {
    std::vector<uint8_t> item(static_cast<size_t>(record.Length));
    ReadPayload(patch, item.data(), record.Length, what);
    data.WriteBuffer(item.data(), record.Length);
    data.Flush();
  }
  uint8_t bytes[kEntrySize];
  EncodeEntry(bytes, entry);
  index.WriteBuffer(bytes, kEntrySize);
  context.Log(std::string(family.LogWord) + " " + context.Translate("Done"));
}

}  // namespace kel
