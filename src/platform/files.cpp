#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/codepage.h"
#include "platform/exception.h"

namespace kel {

namespace {

std::atomic<int64_t (*)(const std::string&)> disk_free_hook{nullptr};

bool StatPath(const std::string& path, struct stat* st) {
  return !path.empty() && ::stat(NativePath(path).c_str(), st) == 0;
}

// True when one of the components of name (split at "\" and "/") is exactly "..".
bool HasParentComponent(const std::string& name) {
  size_t start = 0;
  // The components are compared whole: "a\..\b" is caught when start is 2, while "a..b" is one
  // component of four characters and passes.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsPathSeparator(name[end])) ++end;
    if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
    start = end + 1;
  }
  return false;
}

// The folder part of a native path, without its trailing "/"; "." for a bare name.
std::string ParentOf(const std::string& native) {
  // Trailing slashes are skipped first, so "a/b/" gives "a". Both "/" and "." come back unchanged,
  // which is how callers climbing upwards notice that they have reached the top.
  size_t end = native.size();
  while (end > 1 && native[end - 1] == '/') --end;
  size_t slash = native.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

int RetryOpen(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all bytes to fd; the errno of the failure otherwise (a write of nothing is a full disk).
int WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::atomic<bool> sync_to_disk{true};

}  // namespace

void SetSyncToDiskForTests(bool on) { sync_to_disk.store(on); }
bool SyncToDisk() { return sync_to_disk.load(); }

void SyncFolder(const std::string& folder) {
  if (!SyncToDisk()) return;
  int fd = RetryOpen(NativePath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename has happened; this only hurries it to the disk
  ::close(fd);
}

namespace {

std::mutex case_folder_mutex;
std::string case_folder;  // native, without a final "/" (but "/" itself)

// "\" made "/", and each component that is not UTF-8 converted from Windows-1252.
std::string FileSystemText(const std::string& path) {
  std::string native = path;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  if (IsValidUtf8(native)) return native;
  std::string converted;
  size_t start = 0;
  for (;;) {
    const size_t slash = native.find('/', start);
    const std::string component = native.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    converted += IsValidUtf8(component) ? component : Cp1252ToUtf8(component);
    if (slash == std::string::npos) return converted;
    converted += '/';
    start = slash + 1;
  }
}

bool Present(const std::string& native) {
  struct stat st;
  return ::lstat(native.c_str(), &st) == 0;
}

// The name in folder that equals name ignoring letter case; the smallest of several, so
// that the choice does not depend on the order of the folder; empty when none.
std::string MatchIgnoringCase(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
  if (!dir) return "";
  const std::string key = FoldLetterCase(name);
  std::string match;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (FoldLetterCase(candidate) == key && (match.empty() || candidate < match)) match = candidate;
  }
  ::closedir(dir);
  return match;
}

// The components behind folder resolved one at a time; the rest stays as written once a
// component matches nothing.
std::string ResolveBelow(const std::string& folder, const std::string& native) {
  if (Present(native)) return native;
  std::string resolved = folder == "/" ? "" : folder;
  size_t start = folder.size() + (folder == "/" ? 0 : 1);
  while (start <= native.size()) {
    size_t slash = native.find('/', start);
    if (slash == std::string::npos) slash = native.size();
    const std::string component = native.substr(start, slash - start);
    start = slash + 1;
    if (component.empty() || component == "." || component == "..") {
      resolved += "/" + component;
      continue;
    }
    if (Present(resolved + "/" + component)) {
      resolved += "/" + component;
      continue;
    }
    const std::string match = MatchIgnoringCase(resolved, component);
    if (match.empty()) return resolved + "/" + native.substr(slash - component.size());
    resolved += "/" + match;
  }
  return resolved;
}

}  // namespace

void SetCaseInsensitiveFolder(const std::string& folder) {
  std::string native = folder.empty() ? "" : FileSystemText(folder);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  std::lock_guard<std::mutex> lock(case_folder_mutex);
  case_folder = native;
}

std::string NativePath(const std::string& path) {
  std::string native = FileSystemText(path);
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(case_folder_mutex);
    folder = case_folder;
  }
  if (folder.empty() || native.size() <= folder.size() || native.compare(0, folder.size(), folder) != 0) return native;
  if (folder != "/" && native[folder.size()] != '/') return native;
  return ResolveBelow(folder, native);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) {
  return !path.empty() && ::unlink(NativePath(path).c_str()) == 0;
}

bool RenameFile(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  return ::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

bool ForceDirectories(const std::string& path) {
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native.empty()) return false;
  if (DirectoryExists(native)) return true;
  std::string parent = ParentOf(native);
  // Parents are made from the top down: for "a/b/c" the recursion creates "a", then "a/b", and
  // this call adds the last level. It ends at a folder that exists, at "/" or at ".".
  if (parent != native && parent != "." && !ForceDirectories(parent)) return false;
  if (::mkdir(native.c_str(), 0777) == 0) return true;
  // Something else may have created the name since the check above; that counts as success only if
  // it is a folder.
  return errno == EEXIST && DirectoryExists(native);
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (!StatPath(path, &st) || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool CopyPermissions(const std::string& from, const std::string& to) {
  struct stat st;
  if (!StatPath(from, &st) || !S_ISREG(st.st_mode)) return true;
  return ::chmod(NativePath(to).c_str(), st.st_mode & 07777) == 0;
}

int64_t DiskFree(const std::string& path) {
  if (auto hook = disk_free_hook.load()) return hook(path);
  std::string native = NativePath(path);
  if (native.empty()) native = ".";
  // The nearest existing folder stands for a path that does not exist yet.
  for (int depth = 0; depth < 4096; ++depth) {
    struct statvfs fs;
    if (::statvfs(native.c_str(), &fs) == 0) {
      // f_bavail counts blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
      // bytes give 4096000.
      return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    }
    // Only a missing path or a file in the place of a folder is a reason to climb; any other error
    // would not be answered by the parent.
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    std::string parent = ParentOf(native);
    if (parent == native) return -1;
    native = parent;
  }
  return -1;
}

void SetDiskFreeHookForTests(int64_t (*hook)(const std::string& path)) { disk_free_hook.store(hook); }

bool IsBareFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // A zero byte would end the name early at c_str(), so the name tested here and the name opened
    // later would differ.
    if (IsPathSeparator(c) || c == ':' || c == '\0') return false;
  }
  return true;
}

bool IsRelativeNameInside(const std::string& name) {
  if (name.empty() || IsPathSeparator(name[0])) return false;
  for (char c : name) {
    if (c == ':' || c == '\0') return false;
  }
  return !HasParentComponent(name);
}

std::string IoErrorMessage(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
    case EROFS:
      return "File access denied";
    case ENOSPC:
    case EDQUOT:
      return "Disk full";
    default:
      return "I/O error " + std::to_string(error_number);
  }
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  std::string native = NativePath(path);
  std::string temp = native + ".tmp";
  ::unlink(temp.c_str());  // a leftover of an earlier crash
  int fd = RetryOpen(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw EInOutError(IoErrorMessage(errno));
  struct stat old;
  if (::stat(native.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ::fchmod(fd, old.st_mode & 07777);  // the new file keeps the old one's permissions
  }
  int error = WriteAll(fd, bytes);
  if (error == 0 && SyncToDisk() && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0 && ::rename(temp.c_str(), native.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    throw EInOutError(IoErrorMessage(error));
  }
  SyncFolder(ParentOf(native));
}

std::string ReadWholeFile(const std::string& path) {
  int fd = RetryOpen(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) throw Exception("Cannot open file " + path);
  std::string bytes;
  // The size is only a reservation. The loop reads until end of file, so a file that grows
  // meanwhile, or one that reports size 0 yet has content, is still read whole.
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int error = errno;
      ::close(fd);
      throw EInOutError(IoErrorMessage(error));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace kel
