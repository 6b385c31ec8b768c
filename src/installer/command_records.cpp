// Command records: a header whose Extra holds a command code. Only the height change
// carries a payload; every other code is its header alone, so the next record follows it
// directly whatever its Length says.
#include <string>

#include "installer/record_io.h"
#include "installer/records.h"
#include "platform/exception.h"
#include "run/patcher.h"
#include "run/texts.h"

namespace kel {

namespace {

constexpr int32_t kFirstReindexCode = 1;
constexpr int32_t kLastReindexCode = 5;
constexpr int32_t kJumpCode = 6;
constexpr int32_t kHeightChangeCode = 7;

// The patch loop goes on after this number once the patch is installed; the rest of the
// patch is applied all the same, and a later jump of the patch overrides this one.
void Jump(int32_t patch_number) {
  if (!Patcher) throw Exception("No patcher window for the jump command");
  WriteLog(Tr("Jumping to") + std::to_string(patch_number));
  Patcher->FCurrentPatch = patch_number;
}

}  // namespace

void ApplyCommand(const TPatchRecord& record, TStream& patch) {
  const int32_t code = record.Extra;
  WriteLog(Tr("CommandTag") + std::to_string(code));
  if (code >= kFirstReindexCode && code <= kLastReindexCode) {
    Reindex(code);
  } else if (code == kJumpCode) {
    Jump(record.Position);
  } else if (code == kHeightChangeCode) {
    ChangeHeights(patch);
  }
}

}  // namespace kel
