// The record kinds of the patch stream. Each takes the header and the record stream
// positioned behind it, consumes exactly its payload, and changes the game files through
// the context's data-file cache; it logs, shows its progress and processes window messages
// through the context. Failures are exceptions with clear messages; a payload cut short by
// the end of the stream is an error, never stale bytes written.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installer/install_context.h"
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

void ApplyWholeFile(TInstallContext& context, const TPatchRecord& record, TStream& patch);
void ApplyIndexFamily(TInstallContext& context, const TIndexFamily& family, const TPatchRecord& record,
                      TStream& patch);
// Kinds 6, 11, 13, 15 and 25.
void ApplyMap(TInstallContext& context, const TPatchRecord& record, TStream& patch);
void ApplyTiledata(TInstallContext& context, const TPatchRecord& record, TStream& patch);          // kind 7
void ApplyVariableTiledata(TInstallContext& context, const TPatchRecord& record, TStream& patch);  // kind 17
void ApplyRadarcol(TInstallContext& context, const TPatchRecord& record, TStream& patch);          // kind 8
void ApplyAnimdata(TInstallContext& context, const TPatchRecord& record, TStream& patch);          // kind 26
// Kind 10: logs the command and acts on the code in Extra: 1 to 5 reindex a family, 6 jumps,
// 7 changes heights from its 25 payload bytes. Every other code does nothing, and no code
// but 7 consumes a payload. A jump gives the patch number after which the run goes on once
// the patch is installed (the rest of the patch is applied all the same).
std::optional<int32_t> ApplyCommand(TInstallContext& context, const TPatchRecord& record, TStream& patch);
// Rebuilds the index family of command code 1 to 5 compactly and keeps the previous pair as
// ".bak" backups. The family survives a failure or a kill at any moment (index_rebuild.h).
// Throws before any file is created when the family's files are missing or its index names
// bytes that its data file does not hold.
void Reindex(TInstallContext& context, int code);
// Finishes, or clears away, what a reindex cut off in an earlier run left in the cache's
// game folder (only what its journal names); for the set-up of a patching run, before any
// record opens a family's files. A family that cannot be finished does not stop the
// others: the lines that say why are returned (and logged).
std::vector<std::string> RecoverReindexes(TInstallContext& context);
// Code 7. Refuses, before any height changes, a rectangle that does not lie in the map and
// its files; a statics range past the end of the statics file is such a case.
void ChangeHeights(TInstallContext& context, TStream& patch);

}  // namespace kel
