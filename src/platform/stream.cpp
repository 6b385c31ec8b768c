/*
 * Builds exact-count transfers, copying and size queries on the virtual Read, Write and Seek of a
 * stream, and implements those three for a growable memory buffer. A memory stream keeps one
 * position that reading, writing and seeking share, so data just written can be read only after
 * seeking back. Saving and loading go through a TFileStream and leave or set the position apart
 * from the file's own.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/exception.h"
#include "platform/file_stream.h"

namespace kel {

namespace {
constexpr int64_t kCopyChunk = 64 * 1024;
}

// Measures by seeking to the end and back, so the position is unchanged afterwards, provided that
// none of the seeks throws.
int64_t TStream::Size() {
  int64_t position = Seek(0, SeekOrigin::Current);
  int64_t end = Seek(0, SeekOrigin::End);
  Seek(position, SeekOrigin::Beginning);
  return end;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count < 0) throw Exception("Stream read error");
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t n = Read(out + done, count - done);
    // Zero counts as a failure too: it means the end of the data, and going on would loop forever.
    if (n <= 0) throw Exception("Stream read error");
    done += n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0) throw Exception("Stream write error");
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t n = Write(in + done, count - done);
    if (n <= 0) throw Exception("Stream write error");
    done += n;
  }
}

void TStream::CopyFrom(TStream& source, int64_t count) {
  if (count <= 0) return;
  // A small copy allocates only its own size: 100 bytes need a buffer of 100, while larger copies
  // stop at 64 KB.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min(count, kCopyChunk)));
  while (count > 0) {
    int64_t n = std::min<int64_t>(count, static_cast<int64_t>(chunk.size()));
    // ReadBuffer throws before the piece is written, but the pieces copied earlier stay in the
    // target.
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    count -= n;
  }
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  int64_t size = Size();
  // The position may lie behind the end after a Seek; without this test the count below would
  // become negative.
  if (count <= 0 || position_ >= size) return 0;
  int64_t n = std::min(count, size - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t end = position_ + count;
  // Writing behind the end leaves a zero-filled gap, as a file does.
  if (end > Size()) data_.resize(static_cast<size_t>(end), 0);
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::Beginning ? 0 : origin == SeekOrigin::Current ? position_ : Size();
  int64_t target = base + offset;
  // Only negative targets are refused, and the position is still the old one then. A target behind
  // the end is allowed and matters only to the next Read or Write.
  if (target < 0) throw Exception("Stream seek error");
  position_ = target;
  return position_;
}

void TMemoryStream::Clear() {
  data_.clear();
  data_.shrink_to_fit();
  position_ = 0;
}

void TMemoryStream::SaveToFile(const std::string& path) const {
  TFileStream file(path, FileMode::Create);
  file.WriteBuffer(data_.data(), static_cast<int64_t>(data_.size()));
  file.Close();
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  TFileStream file(path, FileMode::OpenRead);
  int64_t size = file.Size();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  file.ReadBuffer(bytes.data(), size);
  file.Close();
  // The bytes are swapped in only once the whole file has been read, so a failed load leaves the
  // old content and position.
  data_.swap(bytes);
  position_ = 0;
}

}  // namespace kel
