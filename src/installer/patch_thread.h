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

  // The whole installation of one patch.
  void Execute();
  // The open temporary file with the whole record stream, or nullptr when TotalSize is 0.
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
std::string TempFileName();

}  // namespace kel
