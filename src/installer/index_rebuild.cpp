#include "installer/index_rebuild.h"

#include "platform/exception.h"
#include "platform/file_stream.h"
#include "platform/files.h"

namespace kel {

namespace {

void (*g_step_hook)(const char* step) = nullptr;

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

std::string BareName(const std::string& path) {
  size_t start = path.size();
  while (start > 0 && !IsPathSeparator(path[start - 1])) --start;
  return path.substr(start);
}

// Names the pair without its folder, so a game folder that was moved keeps its journal.
std::string JournalText(const TRebuildFiles& files) {
  return "KeL patcher: rebuild of " + BareName(files.Index) + " and " + BareName(files.Data) + " under way\r\n";
}

// The journal is ours when it holds our text, or the start of it (a write that a power
// loss cut off).
bool HasJournal(const TRebuildFiles& files) {
  if (!FileExists(files.Journal)) return false;
  const std::string expected = JournalText(files);
  try {
    const std::string text = ReadWholeFile(files.Journal);
    return text.size() <= expected.size() && expected.compare(0, text.size(), text) == 0;
  } catch (const Exception&) {
    return false;
  }
}

// The journal goes once none of the files that it stands for is left.
void ForgetJournal(const TRebuildFiles& files) noexcept {
  try {
    if (FileExists(files.IndexPart) || FileExists(files.IndexNew) || FileExists(files.DataNew)) return;
    if (DeleteIfPresent(files.Journal)) SyncFolder(FolderOf(files.Index));
  } catch (...) {
  }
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
    // Without the new data under its own name, the data under the family's name is the new one.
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
    ForgetJournal(files);
    throw;
  }
  ForgetJournal(files);
}

}  // namespace

TRebuildFiles::TRebuildFiles(const std::string& folder, const std::string& index, const std::string& data)
    : Index(folder + index),
      Data(folder + data),
      IndexBackup(Index + ".bak"),
      DataBackup(Data + ".bak"),
      IndexPart(Index + ".kelreindex-part"),
      IndexNew(Index + ".kelreindex-new"),
      DataNew(Data + ".kelreindex-new"),
      Journal(Index + ".kelreindex") {}

TRecovery RecoverRebuild(const TRebuildFiles& files) {
  if (!HasJournal(files)) return TRecovery::Nothing;
  if (FileExists(files.IndexNew) && !FileExists(files.Index)) {
    FinishOrRollBack(files);
    return TRecovery::InstallFinished;
  }
  bool deleted = DeleteIfPresent(files.IndexPart);
  deleted = DeleteIfPresent(files.IndexNew) || deleted;
  deleted = DeleteIfPresent(files.DataNew) || deleted;
  ForgetJournal(files);
  return deleted ? TRecovery::LeftoversDeleted : TRecovery::Nothing;
}

void BeginRebuild(const TRebuildFiles& files) {
  const std::string text = JournalText(files);
  TFileStream journal(files.Journal, FileMode::Create);
  journal.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  journal.Sync();
  journal.Close();
  SyncFolder(FolderOf(files.Index));
}

void DiscardRebuild(const TRebuildFiles& files) noexcept {
  try {
    DeleteIfPresent(files.IndexPart);
    if (!FileExists(files.IndexNew)) DeleteIfPresent(files.DataNew);
  } catch (...) {
  }
  ForgetJournal(files);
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
    ForgetJournal(files);
    throw;
  }
  FinishOrRollBack(files);
}

void SetRebuildStepHookForTests(void (*hook)(const char* step)) { g_step_hook = hook; }

}  // namespace kel
