/*
 * Gives a test a scratch folder of its own and small binary file helpers for filling and
 * inspecting it. The constructor creates the folder and keeps its path with a trailing slash, so
 * callers append bare file names; the destructor deletes the tree. Failing to create the folder or
 * open a file for writing throws, while reading a missing file yields an empty string. ReadLines
 * builds on ReadFile.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kel::test {

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kelpatcher-test.XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadAt(const std::string& path, int64_t offset, int64_t count) {
  std::string bytes(static_cast<size_t>(count), '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  ssize_t n = ::pread(fd, &bytes[0], bytes.size(), offset);
  ::close(fd);
  // Reading 10 bytes at offset 8 of a 10-byte file leaves 2.
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::string text = ReadFile(path);
  std::vector<std::string> lines;
  size_t start = 0;
  // A text ending in CR LF stops here with start at its size, so no empty last line is added.
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace kel::test
