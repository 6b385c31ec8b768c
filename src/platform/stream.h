// The byte stream that every file, memory buffer and decompressor of the patcher speaks.
// Read and Write return the number of bytes moved; ReadBuffer and WriteBuffer move exactly
// the count asked for or throw ("Stream read error" / "Stream write error"), so that a short
// read never leaves stale bytes in a caller's buffer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kel {

enum class SeekOrigin { Beginning = 0, Current = 1, End = 2 };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Up to count bytes; fewer only at the end of the data. Throws on an I/O failure.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Returns the number of bytes written; throws on an I/O failure.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t Size();

  int64_t Position() { return Seek(0, SeekOrigin::Current); }
  void SetPosition(int64_t position) { Seek(position, SeekOrigin::Beginning); }

  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source at its position, in bounded pieces. Throws when source ends early.
  void CopyFrom(TStream& source, int64_t count);
};

// A growable buffer in memory.
class TMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  void Clear();
  // Writes the whole content to a file, replacing a file of that name ("Cannot create file %s").
  void SaveToFile(const std::string& path) const;
  // Replaces the content by the bytes of a file ("Cannot open file %s").
  void LoadFromFile(const std::string& path);
  const std::vector<uint8_t>& Data() const { return data_; }
  std::vector<uint8_t>& Data() { return data_; }

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

}  // namespace kel
