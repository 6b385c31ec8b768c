// Command records: a header whose Extra holds a command code. Only the height change
// carries a payload; every other code is its header alone, so the next record follows it
// directly whatever its Length says.
#include <string>

#include "installer/records.h"

namespace kel {

namespace {

constexpr int32_t kFirstReindexCode = 1;
constexpr int32_t kLastReindexCode = 5;
constexpr int32_t kJumpCode = 6;
constexpr int32_t kHeightChangeCode = 7;

}  // namespace

std::optional<int32_t> ApplyCommand(TInstallContext& context, const TPatchRecord& record, TStream& patch) {
  const int32_t code = record.Extra;
  context.Log(context.Translate("CommandTag") + std::to_string(code));
  if (code >= kFirstReindexCode && code <= kLastReindexCode) {
    Reindex(context, code);
  } else if (code == kJumpCode) {
    context.Log(context.Translate("Jumping to") + std::to_string(record.Position));
    return record.Position;
  } else if (code == kHeightChangeCode) {
    ChangeHeights(context, patch);
  }
  return std::nullopt;
}

}  // namespace kel
