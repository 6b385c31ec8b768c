#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/exception.h"
#include "platform/files.h"

namespace kel {

namespace {

constexpr int64_t kBufferSize = 64 * 1024;

[[noreturn]] void ThrowIo(int error_number) { throw EInOutError(IoErrorMessage(error_number)); }

// Opens the descriptor of a stream; -1 when the mode's open step fails.
int OpenDescriptor(const std::string& native, FileMode mode, bool exclusive) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileMode::Create: flags |= O_RDWR | O_CREAT; break;  // truncated after the lock
    case FileMode::OpenRead: flags |= O_RDONLY; break;
    case FileMode::OpenReadWrite: flags |= O_RDWR; break;
  }
  int fd;
  do {
    fd = ::open(native.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  // A folder can be opened read-only without an error, so it has to be turned away here.
  bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  // The lock comes before truncation, so that a file held by another opener stays intact.
  if (ok && exclusive) ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (ok && mode == FileMode::Create && st.st_size != 0) ok = ::ftruncate(fd, 0) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TFileStream::TFileStream(const std::string& path, FileMode mode, bool exclusive) : name_(path) {
  fd_ = OpenDescriptor(NativePath(path), mode, exclusive);
  if (fd_ < 0) {
    throw Exception((mode == FileMode::Create ? "Cannot create file " : "Cannot open file ") + path);
  }
  writable_ = mode != FileMode::OpenRead;
  // A file just created or truncated is known to be empty; the other modes leave size_ at -1 until
  // Size asks the system.
  if (mode == FileMode::Create) size_ = 0;
  buffer_.resize(static_cast<size_t>(kBufferSize));
}

TFileStream::~TFileStream() {
  try {
    Close();
  } catch (...) {
    // The destructor cannot report; callers that care call Close.
  }
}

void TFileStream::CheckOpen() const {
  if (fd_ < 0) ThrowIo(EBADF);
}

int64_t TFileStream::ReadDirect(void* buffer, int64_t count, int64_t offset) {
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowIo(errno);
    if (n == 0) break;  // end of file
    done += n;
  }
  return done;
}

void TFileStream::WriteDirect(const void* buffer, int64_t count, int64_t offset) {
  const auto* in = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd_, in + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowIo(errno);
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) ThrowIo(ENOSPC);
    done += n;
  }
}

void TFileStream::DropReadBuffer() {
  // The offset is folded into the start before it is cleared, so the stream's position does not
  // move: start 1000 with offset 24 becomes start 1024 with offset 0.
  buffer_start_ += offset_in_buffer_;
  offset_in_buffer_ = 0;
  read_len_ = 0;
}

void TFileStream::FillBuffer() {
  DropReadBuffer();
  read_len_ = ReadDirect(&buffer_[0], kBufferSize, buffer_start_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  CheckOpen();
  if (count <= 0) return 0;
  if (write_len_ > 0) Flush();
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  if (offset_in_buffer_ < read_len_) {
    done = std::min(count, read_len_ - offset_in_buffer_);
    std::memcpy(out, buffer_.data() + offset_in_buffer_, static_cast<size_t>(done));
    offset_in_buffer_ += done;
    if (done == count) return done;
  }
  int64_t remaining = count - done;
  // A large remainder goes straight into the caller's memory and saves the copy through the
  // buffer. The buffer is emptied first so that buffer_start_ is the true position to read from.
  if (remaining >= kBufferSize) {
    DropReadBuffer();
    int64_t n = ReadDirect(out + done, remaining, buffer_start_);
    buffer_start_ += n;
    return done + n;
  }
  FillBuffer();
  int64_t n = std::min(remaining, read_len_);
  std::memcpy(out + done, buffer_.data(), static_cast<size_t>(n));
  offset_in_buffer_ = n;
  return done + n;
}

void TFileStream::ReadAt(void* buffer, int64_t count, int64_t offset) {
  CheckOpen();
  if (count <= 0) return;
  if (write_len_ > 0) Flush();
  if (ReadDirect(buffer, count, offset) != count) throw Exception("Stream read error");
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  CheckOpen();
  if (!writable_) ThrowIo(EACCES);
  if (count <= 0) return 0;
  if (read_len_ > 0) DropReadBuffer();
  // With 60000 bytes pending, a write of 10000 would pass 65536, so the pending bytes go out first
  // and the new ones start an empty buffer.
  if (write_len_ + count > kBufferSize) Flush();
  int64_t position = buffer_start_ + offset_in_buffer_;
  // A count this large has already forced the flush above if anything was pending, so the direct
  // write cannot overtake older buffered bytes.
  if (count >= kBufferSize) {
    WriteDirect(buffer, count, position);
    buffer_start_ = position + count;
    offset_in_buffer_ = 0;
  } else {
    std::memcpy(&buffer_[0] + write_len_, buffer, static_cast<size_t>(count));
    write_len_ += count;
    offset_in_buffer_ = write_len_;
  }
  if (size_ >= 0) size_ = std::max(size_, position + count);
  return count;
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  CheckOpen();
  int64_t position = buffer_start_ + offset_in_buffer_;
  int64_t base = origin == SeekOrigin::Beginning ? 0 : origin == SeekOrigin::Current ? position : Size();
  int64_t target = base + offset;
  if (target < 0) ThrowIo(EINVAL);
  if (target == position) return position;
  if (write_len_ > 0) {
    // A target equal to the end of the read bytes also counts as inside; the next Read then finds
    // nothing left and refills from there.
    Flush();
  } else if (read_len_ > 0 && target >= buffer_start_ && target <= buffer_start_ + read_len_) {
    offset_in_buffer_ = target - buffer_start_;
    return target;
  }
  read_len_ = 0;
  buffer_start_ = target;
  offset_in_buffer_ = 0;
  return target;
}

int64_t TFileStream::Size() {
  CheckOpen();
  if (size_ < 0) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) ThrowIo(errno);
    size_ = std::max<int64_t>(st.st_size, buffer_start_ + write_len_);
  }
  return size_;
}

void TFileStream::Flush() {
  if (fd_ < 0 || write_len_ == 0) return;
  int64_t start = buffer_start_;
  int64_t length = write_len_;
  // The bytes leave the buffer whether or not the write succeeds, so that a failure is
  // reported once and not again by every later call.
  buffer_start_ = start + length;
  offset_in_buffer_ = 0;
  write_len_ = 0;
  try {
    WriteDirect(buffer_.data(), length, start);
  } catch (...) {
    // Part of the block may have reached the file before the failure, so the cached size is
    // forgotten and the next Size asks the system.
    size_ = -1;
    throw;
  }
}

void TFileStream::Sync() {
  CheckOpen();
  Flush();
  if (SyncToDisk() && ::fsync(fd_) != 0) ThrowIo(errno);
}

void TFileStream::StartWriteBack() {
  CheckOpen();
  Flush();
  // Only a hint: the file system starts writing the dirty pages now, so a later Sync
  // waits for less. Where it is not supported nothing happens.
  if (SyncToDisk()) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void TFileStream::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  try {
    Flush();
  } catch (...) {
    // The descriptor is given up even on failure, so the destructor's Close does not close the
    // same number again.
    fd_ = -1;
    ::close(fd);
    throw;
  }
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR, so that case is neither an error
  // nor retried.
  if (::close(fd) != 0 && errno != EINTR) ThrowIo(errno);
}

}  // namespace kel
