// ctest runs test processes side by side on one X server: a window that another process
// covers reads back that process's pixels, and typed keys go to whichever window has the
// focus. Tests that show real windows hold this lock for their whole time.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kel::test {

class DisplayLock {
 public:
  DisplayLock() : fd_(open(KEL_BUILD_DIR "/gui_window_test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~DisplayLock() {
    if (fd_ >= 0) close(fd_);
  }
  DisplayLock(const DisplayLock&) = delete;
  DisplayLock& operator=(const DisplayLock&) = delete;

 private:
  int fd_;
};

}  // namespace kel::test
