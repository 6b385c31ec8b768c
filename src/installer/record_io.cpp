/*
 * Measures a record's payload before or while it is consumed, so that a shortfall ends in one
 * exception text with wanted and present byte counts.
 */
#include "installer/record_io.h"

#include "platform/exception.h"

namespace kel {

namespace {

[[noreturn]] void CutShort(const std::string& what, int64_t count, int64_t present) {
  // A read can give -1 at the end of data; the message then says 0 present.
  if (present < 0) present = 0;
  throw Exception("Patch record cut short: " + what + " of " + std::to_string(count) + " bytes, " +
                  std::to_string(present) + " present");
}

}  // namespace

void RequirePayload(TStream& patch, int64_t count, const std::string& what) {
  if (count <= 0) return;
  const int64_t present = patch.Size() - patch.Position();
  if (present < count) CutShort(what, count, present);
}

void ReadPayload(TStream& patch, void* buffer, int64_t count, const std::string& what) {
  if (count <= 0) return;
  // One call, no retry: a partial read already counts as cut short.
  const int64_t got = patch.Read(buffer, count);
  if (got != count) CutShort(what, count, got);
}

void SkipPayload(TStream& patch, int64_t count, const std::string& what) {
  if (count <= 0) return;
  // Checked first, so a shortfall throws before the seek.
  RequirePayload(patch, count, what);
  patch.Seek(count, SeekOrigin::Current);
}

void RefuseRecord(const std::string& reason) { throw Exception("Patch record refused: " + reason); }

}  // namespace kel
