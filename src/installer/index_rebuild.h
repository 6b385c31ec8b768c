// The files of one rebuild of an index family in the game folder, and the order in which a
// rebuilt pair takes the place of the current one, so that the family is never lost,
// whatever instant the process dies at and whichever rename fails:
//
//   build    the current pair stays in place; the new data grows as "<data>.new", the new
//            index as "<index>.part".
//   commit   both new files are on the disk (synced); "<index>.part" becomes "<index>.new".
//   install  current index -> "<index>.bak", current data -> "<data>.bak",
//            "<data>.new" -> data name, and last "<index>.new" -> index name.
//
// Invariant: while "<index>.new" exists, the new pair is complete (its data still as
// "<data>.new" or already under the data name). Then, when the index name is in place, the
// install has not begun and the pair under the family's names is the family; when it is
// missing, the install was under way and finishing it gives the new pair with the old one
// as backups. Without "<index>.new" the pair under the family's names is the family and
// everything else of a rebuild is a leftover. Renames replace their target atomically, so
// an old backup goes only at the instant its replacement takes its name, and the two
// files under the family's names are never from different pairs.
#pragma once
#include <string>

namespace kel {

struct TRebuildFiles {
  // folder ends in a separator; index and data are the family's bare file names.
  TRebuildFiles(const std::string& folder, const std::string& index, const std::string& data);
  std::string Index, Data;              // the family's files
  std::string IndexBackup, DataBackup;  // ".bak"
  std::string IndexPart;                // the new index while it is being built
  std::string IndexNew, DataNew;        // the new pair, complete once IndexNew exists
};

enum class TRecovery { Nothing, LeftoversDeleted, InstallFinished };

// Brings the family back to a whole pair after an interrupted rebuild: finishes an install
// that was under way, deletes what a rebuild left that had not begun its install. Throws
// "Cannot rename file %s to %s" when a rename fails; the files then stay recoverable.
TRecovery RecoverRebuild(const TRebuildFiles& files);
// Deletes the files of a rebuild that has not been committed (as far as possible).
void DiscardRebuild(const TRebuildFiles& files) noexcept;
// Marks the new pair complete; both files must be closed and synced.
void CommitRebuild(const TRebuildFiles& files);
// Puts the committed pair in place and the current pair to the backups.
void InstallRebuild(const TRebuildFiles& files);

// Tests: called with the name of the rename about to be made ("commit", "index to backup",
// "data to backup", "data into place", "index into place"); nullptr clears it.
void SetRebuildStepHookForTests(void (*hook)(const char* step));

}  // namespace kel
