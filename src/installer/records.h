// The record kinds of the patch stream. Each takes the header and the record stream
// positioned behind it, consumes exactly its payload, and changes the game files through
// the run's data-file cache. Failures are exceptions with clear messages; a payload cut
// short by the end of the stream is an error, never stale bytes written.
#pragma once
#include <string>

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
// Kind 10: dispatch by the code in Extra.
void ApplyCommand(const TPatchRecord& record, TStream& patch);
void Reindex(int code);
void ChangeHeights(TStream& patch);

}  // namespace kel
