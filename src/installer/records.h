// The record kinds of the patch stream. Each takes the header and the record stream
// positioned behind it, consumes exactly its payload, and changes the game files through
// the run's data-file cache. Failures are exceptions with clear messages; a payload cut
// short by the end of the stream is an error, never stale bytes written.
#pragma once
#include <string>
#include <vector>

#include "installer/file_cache.h"
#include "installer/patch_record.h"
#include "platform/stream.h"

namespace kel {

struct TIndexFamily {
  int FileId;
  const char* IndexFile;
  const char* DataFile;
  const char* LogWord;
};
// The thirteen index families; nullptr when file_id is none of them.
const TIndexFamily* FindIndexFamily(int32_t file_id);

void ApplyWholeFile(const TPatchRecord& record, TStream& patch);
void ApplyIndexFamily(const TIndexFamily& family, const TPatchRecord& record, TStream& patch);
// Kinds 6, 11, 13, 15 and 25.
void ApplyMap(const TPatchRecord& record, TStream& patch);
void ApplyTiledata(const TPatchRecord& record, TStream& patch);          // kind 7
void ApplyVariableTiledata(const TPatchRecord& record, TStream& patch);  // kind 17
void ApplyRadarcol(const TPatchRecord& record, TStream& patch);          // kind 8
void ApplyAnimdata(const TPatchRecord& record, TStream& patch);          // kind 26
// Kind 10: logs the command and acts on the code in Extra: 1 to 5 reindex a family, 6 jumps
// (the patch loop goes on after Position), 7 changes heights from its 25 payload bytes.
// Every other code does nothing, and no code but 7 consumes a payload.
void ApplyCommand(const TPatchRecord& record, TStream& patch);
// Rebuilds the index family of command code 1 to 5 compactly and keeps the previous pair as
// ".bak" backups. The family survives a failure or a kill at any moment (index_rebuild.h).
// Throws before any file is created when the family's files are missing or its index names
// bytes that its data file does not hold.
void Reindex(int code);
// Finishes, or clears away, what a reindex cut off in an earlier run left in the cache's
// game folder (only what its journal names); for the set-up of a patching run, before any
// record opens a family's files. A family that cannot be finished does not stop the
// others: the lines that say why are returned (and logged).
std::vector<std::string> RecoverReindexes(TFileCache& cache);
// Code 7. Refuses, before any height changes, a rectangle that does not lie in the map and
// its files; a statics range past the end of the statics file is such a case.
void ChangeHeights(TStream& patch);

}  // namespace kel
