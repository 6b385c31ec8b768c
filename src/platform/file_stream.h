// A buffered stream on one file. Records move thousands of small blocks through it, so
// reads and writes go through one buffer and do not cost a system call each.
// Names may use "\" or "/" as separators; they are handed to the file system with "/".
#pragma once
#include <string>

#include "platform/stream.h"

namespace kel {

enum class FileMode {
  Create,         // create or truncate, read and write ("Cannot create file %s")
  OpenRead,       // existing file, read only ("Cannot open file %s")
  OpenReadWrite,  // existing file, read and write ("Cannot open file %s")
};

class TFileStream : public TStream {
 public:
  // exclusive: no sharing with any other exclusive opener. On POSIX this is an exclusive
  // advisory lock, so a second exclusive open of the same file, by this process or
  // another, fails with the open message.
  TFileStream(const std::string& path, FileMode mode, bool exclusive = false);
  ~TFileStream() override;  // flushes; a failure there is lost: call Close to see it

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override;

  // Reads exactly count bytes at offset straight from the file, past the buffer: neither
  // the position nor the bytes read ahead change, so scattered small reads cost no more
  // than their own bytes. Throws "Stream read error" when the file ends first.
  void ReadAt(void* buffer, int64_t count, int64_t offset);
  // Writes buffered bytes to the file; throws EInOutError with the platform's message.
  void Flush();
  // Flush, then ask the file system to put the bytes on the disk (fsync).
  void Sync();
  // Flush, then let the file system start writing to the disk without waiting for it.
  void StartWriteBack();
  // Flush and close; throws like Flush. Later calls do nothing.
  void Close();
  const std::string& FileName() const { return name_; }

 private:
  void FillBuffer();
  void DropReadBuffer();
  void CheckOpen() const;
  int64_t ReadDirect(void* buffer, int64_t count, int64_t offset);
  void WriteDirect(const void* buffer, int64_t count, int64_t offset);

  std::string name_;
  int fd_ = -1;
  bool writable_ = false;
  // One buffer, either holding bytes read ahead (read_len_ > 0) or bytes not yet written
  // (write_len_ > 0), never both. The stream's position is always
  // buffer_start_ + offset_in_buffer_; while bytes wait to be written it is their end.
  std::string buffer_;
  int64_t buffer_start_ = 0;  // file offset of buffer_[0]
  int64_t read_len_ = 0;
  int64_t write_len_ = 0;
  int64_t offset_in_buffer_ = 0;
  int64_t size_ = -1;  // cached file size including buffered writes, -1 unknown
};

}  // namespace kel
