// The installer worker: decompresses one patch file into the temporary file and applies
// its records. It runs on the caller's thread; the thread base of its origin is kept only
// as the terminated mark.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "installer/patch_record.h"
#include "platform/file_stream.h"

namespace kel {

class TPatchThread {
 public:
  explicit TPatchThread(TFileStream& patch_stream) : FPatchStream(patch_stream) {}

  // The whole installation of one patch: the archive is decompressed whole into the
  // temporary file before the first record runs, then the records are applied in order.
  // Failures leave as Exception with their message (EDamagedArchive when the archive
  // cannot be read back); a failing record leaves the temporary file behind.
  void Execute();
  // The open temporary file with the whole record stream, or nullptr when TotalSize is 0.
  // A damaged archive (a bzip2 stream that its own end marker and checksums refuse, or a
  // module library's output of another size than TotalSize) is EDamagedArchive; a failure removes
  // the half-written temporary file.
  std::unique_ptr<TFileStream> DecompressPatch();
  void DecompressProgress(int64_t value);
  bool Terminated() const { return FTerminated; }

  // Applies one record whose header has been read; stream stands behind the header and is
  // left behind the record's payload.
  void ApplyRecord(const TPatchRecord& record, TFileStream& stream);

  TFileStream& FPatchStream;

 private:
  bool FTerminated = false;
};

// The temporary file of the installer: program folder + "patches/temp." + FileSuffix.
// Throws when FileSuffix would make more than a bare file name of it.
std::string TempFileName();

}  // namespace kel
