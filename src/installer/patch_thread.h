// The installer worker: decompresses one patch file into the temporary file and applies
// its records, on the caller's thread. It knows the run only through its context.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "installer/install_context.h"
#include "installer/patch_record.h"
#include "platform/file_stream.h"

namespace kel {

class TPatchThread {
 public:
  TPatchThread(TInstallContext& context, TFileStream& patch_stream) : FContext(context), FPatchStream(patch_stream) {}

  // The whole installation of one patch: the archive is decompressed whole into the
  // temporary file before the first record runs, then the records are applied in order.
  // Gives the patch number of the patch's last jump command, if it has one. Failures leave
  // as Exception with their message (EDamagedArchive when the archive cannot be read
  // back); a failing record leaves the temporary file behind.
  std::optional<int32_t> Execute();
  // The open temporary file with the whole record stream, or nullptr when TotalSize is 0.
  // A damaged archive (a bzip2 stream that its own end marker and checksums refuse, or a
  // module library's output of another size than TotalSize) is EDamagedArchive; a failure
  // removes the half-written temporary file.
  std::unique_ptr<TFileStream> DecompressPatch();
  void DecompressProgress(int64_t value);
  // The record loop over the whole record stream of temp, from its start: the bar before
  // each record, the record's log line, the record, and message processing after it; it
  // stops before the next record once the player has cancelled.
  void ApplyRecords(TFileStream& temp);
  // Applies one record whose header has been read; stream stands behind the header and is
  // left behind the record's payload.
  void ApplyRecord(const TPatchRecord& record, TFileStream& stream);

  // The size trailer of the patch being installed: the size of its record stream.
  int32_t TotalSize = 0;

 private:
  TInstallContext& FContext;
  TFileStream& FPatchStream;
  std::optional<int32_t> FJumpTarget;
};

// The temporary file of the installer: program folder + "patches/temp." + file_suffix.
// Throws when the suffix would make more than a bare file name of it.
std::string TempFileName(const std::string& file_suffix);

// The name of a record kind in the log, by the low byte of its FileId.
std::string FileTypeName(uint8_t file_id);

}  // namespace kel
