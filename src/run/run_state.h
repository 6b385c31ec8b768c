// The working state of one patch run, created and owned by TPatcher::Run.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/file_stream.h"
#include "platform/ini_file.h"

namespace kel {

struct TRunState {
  std::unique_ptr<TMemIniFile> VersionFile;
  int32_t Installed = 0;    // Config "Version"
  int32_t ServerVersion = 0;  // the version file's "Version"
  int32_t Auth = 0;         // the version file's "Auth"
  std::unique_ptr<TMemIniFile> Messages;
  std::unique_ptr<TMemIniFile> Hashes;
  std::unique_ptr<TFileStream> OpenFile;  // an open download or patch file
};

// Thrown by the abort procedure once it has done its steps: the run ends at once.
struct TRunEnded {};

}  // namespace kel
