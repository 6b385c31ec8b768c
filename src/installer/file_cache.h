// The open game data files of one patching run, keyed by their exact bare names and opened
// for reading and writing under the game folder on first use. Each file is held without
// sharing, so a second open of the same file (also under a name in other letter case) fails.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/file_stream.h"

namespace kel {

class TFileStreamRecord {
 public:
  // Opens path + name (the file must exist); throws Exception("Cannot open file <path>").
  TFileStreamRecord(const std::string& path, const std::string& name);
  ~TFileStreamRecord();
  // Flushes and closes; throws Exception with the platform's message.
  void Close();
  const std::string FFileName;
  std::unique_ptr<TFileStream> FStream;
};

class TFileCache {
 public:
  explicit TFileCache(std::string path);
  // Closes every file in the order of opening; the first failure ends it and is raised.
  ~TFileCache() noexcept(false);

  // The open stream of FPath + name, positioned wherever its last user left it. The first
  // use writes "Öffne <name>." and, once open, "<name> geöffnet." to "log.txt".
  TFileStream& GetStream(const std::string& name);
  // Closes and forgets the file of exactly that name, if held.
  void CloseStream(const std::string& name);
  // Closes every file now (the destructor's work, reported as an exception).
  void CloseAll();
  const std::string& Path() const { return FPath; }
  size_t Count() const { return FList.size(); }

 private:
  std::vector<std::unique_ptr<TFileStreamRecord>> FList;
  std::string FPath;
};

}  // namespace kel
