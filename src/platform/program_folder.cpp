/*
 * Finds the folder of the running executable through /proc/self/exe, or gives the override when
 * one is set. The mutex guards the override; the real folder is worked out once, on the first call
 * without an override, and kept.
 */
#include "platform/program_folder.h"

#include <unistd.h>

#include <mutex>

namespace kel {

namespace {

std::mutex folder_mutex;
std::string folder_override;

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", &path[0], path.size());
    if (n < 0) return "./";
    // readlink cuts a long path without an error, so a result that fills the buffer may be
    // incomplete and is read again into twice the room.
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

}  // namespace

std::string ProgramFolder() {
  {
    std::lock_guard<std::mutex> lock(folder_mutex);
    if (!folder_override.empty()) return folder_override;
  }
  static const std::string folder = ExecutableFolder();
  return folder;
}

void SetProgramFolderForTests(const std::string& folder) {
  std::lock_guard<std::mutex> lock(folder_mutex);
  folder_override = folder;
  if (!folder_override.empty() && folder_override.back() != '/' && folder_override.back() != '\\') {
    folder_override += '/';
  }
}

}  // namespace kel
