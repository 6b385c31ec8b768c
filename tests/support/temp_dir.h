// A temporary folder that is removed with everything in it when the object goes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder with a trailing "/".
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Whole-file helpers for tests (binary, no conversion).
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);  // empty when missing
// count bytes from offset on; fewer at the end of the file, none when it is missing.
std::string ReadAt(const std::string& path, int64_t offset, int64_t count);
bool Exists(const std::string& path);
// The names in a folder (not "." and ".."), sorted.
std::vector<std::string> FolderNames(const std::string& folder);
// "log.txt"-style files split at CR LF (a final CR LF ends the last line).
std::vector<std::string> ReadLines(const std::string& path);

}  // namespace kel::test
