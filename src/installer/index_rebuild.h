// The files of one rebuild of an index family in the game folder, and the order in which a
// rebuilt pair takes the place of the current one, so that the family is never lost,
// whatever instant the process dies at and whichever rename fails:
//
//   begin    the journal "<index>.kelreindex" is written: from now on the rebuild's own
//            files may exist, and only while it exists does a recovery touch them.
//   build    the current pair stays in place; the new data grows as "<data>.kelreindex-new",
//            the new index as "<index>.kelreindex-part".
//   commit   both new files are on the disk (synced); the part becomes "<index>.kelreindex-new".
//   install  current index -> "<index>.bak", current data -> "<data>.bak", the new data ->
//            data name, and last the new index -> index name.
//   end      once none of the rebuild's own files is left, the journal goes.
//
// Invariant: while the new index exists, the new pair is complete (its data still under
// its own name or already under the data name). Then, when the index name is in place, the
// install has not begun and the pair under the family's names is the family; when it is
// missing, the install was under way and finishing it gives the new pair with the old one
// as backups. Without the new index the pair under the family's names is the family and
// the rebuild's other files are leftovers. Renames replace their target atomically, so an
// old backup goes only at the instant its replacement takes its name, and the two files
// under the family's names are never from different pairs. Files of the player's that
// happen to carry other names of the family (such as "art.mul.new") are never touched.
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
  std::string Journal;                  // the mark that the rebuild's own files may exist
};

enum class TRecovery { Nothing, LeftoversDeleted, InstallFinished };

// Brings the family back to a whole pair after an interrupted rebuild whose journal is
// there: finishes an install that was under way, deletes the rebuild's own files when it
// had not begun its install. Without a journal nothing is touched. Throws "Cannot rename
// file %s to %s" (or the reason an install cannot be finished) when a step fails; the
// files and the journal then stay for a later try.
TRecovery RecoverRebuild(const TRebuildFiles& files);
// Writes the journal (on the disk) before the rebuild creates its first file; throws
// "Cannot create file %s" or the platform's message.
void BeginRebuild(const TRebuildFiles& files);
// Deletes the files of a rebuild that has not been committed (as far as possible), and the
// journal with them.
void DiscardRebuild(const TRebuildFiles& files) noexcept;
// Marks the new pair complete; both files must be closed and synced.
void CommitRebuild(const TRebuildFiles& files);
// Puts the committed pair in place and the current pair to the backups; the journal goes
// once nothing of the rebuild is left.
void InstallRebuild(const TRebuildFiles& files);

// Tests: called with the name of the rename about to be made ("commit", "index to backup",
// "data to backup", "data into place", "index into place"); nullptr clears it.
void SetRebuildStepHookForTests(void (*hook)(const char* step));

}  // namespace kel
