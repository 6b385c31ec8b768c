#include "installer/index_rebuild.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/exception.h"
#include "platform/files.h"

namespace kel {

namespace {

void (*g_step_hook)(const char* step) = nullptr;

// A rename is on the disk only once its folder is; without this a power failure could
// bring back names that the rebuild had already moved.
void SyncFolder(const std::string& folder) {
#ifndef _WIN32
  const int fd = ::open(NativePath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  (void)folder;
#endif
}

std::string FolderOf(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsPathSeparator(path[i - 1])) return path.substr(0, i);
  }
  return "./";
}

void Rename(const char* step, const std::string& from, const std::string& to) {
  if (g_step_hook) g_step_hook(step);
  if (!RenameFile(from, to)) throw Exception("Cannot rename file " + from + " to " + to);
}

bool DeleteIfPresent(const std::string& path) {
  if (!FileExists(path)) return false;
  DeleteFile(path);
  return true;
}

// From the moment the current index has gone to its backup: the steps that remain, each
// chosen by what is on the disk, so that a run after an interruption at any point takes
// up the install where it stopped.
void FinishInstall(const TRebuildFiles& files) {
  if (FileExists(files.DataNew)) {
    if (FileExists(files.Data)) Rename("data to backup", files.Data, files.DataBackup);
    Rename("data into place", files.DataNew, files.Data);
  } else if (!FileExists(files.Data)) {
    throw Exception("Cannot finish the rebuild of " + files.Index + ": neither " + files.Data + " nor " +
                    files.DataNew + " exists");
  }
  Rename("index into place", files.IndexNew, files.Index);
  SyncFolder(FolderOf(files.Index));
}

// After a rename of the install failed: the install's steps taken back in reverse order,
// so that the current pair is in place again at once. Each state on the way is one that
// the invariant covers. Stops quietly at the first rename that fails as well.
void RollBackInstall(const TRebuildFiles& files) noexcept {
  try {
    if (FileExists(files.Index) || !FileExists(files.IndexNew)) return;
    // Without "<data>.new" the data under the family's name is the new one.
    if (!FileExists(files.DataNew) && !RenameFile(files.Data, files.DataNew)) return;
    if (!FileExists(files.Data) && !RenameFile(files.DataBackup, files.Data)) return;
    if (!RenameFile(files.IndexBackup, files.Index)) return;
    DeleteIfPresent(files.IndexNew);
    DeleteIfPresent(files.DataNew);
    SyncFolder(FolderOf(files.Index));
  } catch (...) {
  }
}

void FinishOrRollBack(const TRebuildFiles& files) {
  try {
    FinishInstall(files);
  } catch (...) {
    RollBackInstall(files);
    throw;
  }
}

}  // namespace

TRebuildFiles::TRebuildFiles(const std::string& folder, const std::string& index, const std::string& data)
    : Index(folder + index),
      Data(folder + data),
      IndexBackup(Index + ".bak"),
      DataBackup(Data + ".bak"),
      IndexPart(Index + ".part"),
      IndexNew(Index + ".new"),
      DataNew(Data + ".new") {}

TRecovery RecoverRebuild(const TRebuildFiles& files) {
  if (FileExists(files.IndexNew) && !FileExists(files.Index)) {
    FinishOrRollBack(files);
    return TRecovery::InstallFinished;
  }
  bool deleted = DeleteIfPresent(files.IndexPart);
  deleted = DeleteIfPresent(files.IndexNew) || deleted;
  deleted = DeleteIfPresent(files.DataNew) || deleted;
  return deleted ? TRecovery::LeftoversDeleted : TRecovery::Nothing;
}

void DiscardRebuild(const TRebuildFiles& files) noexcept {
  try {
    DeleteIfPresent(files.IndexPart);
    if (!FileExists(files.IndexNew)) DeleteIfPresent(files.DataNew);
  } catch (...) {
  }
}

void CommitRebuild(const TRebuildFiles& files) {
  Rename("commit", files.IndexPart, files.IndexNew);
  SyncFolder(FolderOf(files.Index));
}

void InstallRebuild(const TRebuildFiles& files) {
  try {
    Rename("index to backup", files.Index, files.IndexBackup);
  } catch (...) {
    // Nothing has moved: the new pair is given up, its index (the mark) first.
    DeleteIfPresent(files.IndexNew);
    DeleteIfPresent(files.DataNew);
    throw;
  }
  FinishOrRollBack(files);
}

void SetRebuildStepHookForTests(void (*hook)(const char* step)) { g_step_hook = hook; }

}  // namespace kel
