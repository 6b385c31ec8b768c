// The open game data files of one patching run, keyed by their exact bare names and opened
// for reading and writing under the game folder on first use. Each file is held without
// sharing, so a second open of the same file (also under a name in other letter case) fails.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "installer/install_context.h"
#include "platform/file_stream.h"

namespace kel {

class TFileStreamRecord {
 public:
  // Opens path + name for reading and writing without sharing (the file must exist, it is
  // never created); throws Exception("Cannot open file <path + name>").
  TFileStreamRecord(const std::string& path, const std::string& name);
  // A stream not closed by Close is closed quietly.
  ~TFileStreamRecord();
  // Flushes and closes; throws Exception with the platform's message. The file is closed
  // even then; later calls do nothing.
  void Close();
  const std::string FFileName;
  std::unique_ptr<TFileStream> FStream;
};

class TFileCache {
 public:
  // path is put in front of every name as it is, so it ends with a separator; log gets the
  // cache's two lines per opening and must outlive the cache.
  TFileCache(std::string path, TInstallLog& log);
  // CloseAll; its failure is raised, and the files behind the failing one are then closed
  // quietly. While another exception unwinds, every file is closed quietly.
  ~TFileCache() noexcept(false);

  // The open stream of FPath + name (exact name, letter case counts), positioned wherever
  // its last user left it. The first use logs "Öffne <name>." before the
  // opening and "<name> geöffnet." after it; a failed opening adds nothing and throws
  // Exception("Cannot open file <FPath + name>"), and a later call tries again.
  TFileStream& GetStream(const std::string& name);
  // Closes (flushes) and forgets the file of exactly that name, if held; a failure to
  // close is raised as Exception with the platform's message, the file forgotten all the same.
  void CloseStream(const std::string& name);
  // Closes every file in the order of opening; the first failure ends it and is raised,
  // and the files behind the failing one stay held.
  void CloseAll();
  // Puts every write on the disk (flush and fsync); the files stay open.
  void SyncAll();
  const std::string& Path() const { return FPath; }
  size_t Count() const { return FList.size(); }

 private:
  std::vector<std::unique_ptr<TFileStreamRecord>> FList;
  std::string FPath;
  TInstallLog& FLog;
};

}  // namespace kel
