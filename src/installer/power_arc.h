// The patch archive reader: an 8-byte module signature selects the compression module
// that turns the rest of the archive back into the record stream. "BZIP0001" is built in
// (one bzip2 stream); further modules are optional libraries loaded when the patcher is.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/exception.h"
#include "platform/stream.h"

namespace kel {

class EPowerArcError : public Exception {
 public:
  using Exception::Exception;
};

// What a module library hands to the reader (native pointer width on this platform).
struct TPowerArcModuleInfo {
  const char* InterfaceId;
  const char* ModuleName;
  const char* Description;
  const char* OptionNames;  // zero-terminated names, ended by an empty name
  int32_t Reserved1;
  int32_t Reserved2;
  char Signature[8];
};

using TPowerArcReadCallback = int32_t (*)(void* data, void* buffer, int32_t count);
using TPowerArcWriteCallback = int32_t (*)(void* data, const void* buffer, int32_t count);
using TPowerArcDecompress = void (*)(void* data, TPowerArcReadCallback read, TPowerArcWriteCallback write);
using TPowerArcGetModuleInfo = const TPowerArcModuleInfo* (*)();

constexpr const char* kPowerArcInterfaceId = "AA6F3C60-37D7-11D4-B4BF-D80DBEC04C01";

struct TPowerArcModule {
  std::string FileName;
  void* Handle = nullptr;
  const TPowerArcModuleInfo* Info = nullptr;
  std::vector<std::string> Options;
  void* SetOptions = nullptr;
  void* Compress = nullptr;
  void* CompressMem = nullptr;
  TPowerArcDecompress Decompress = nullptr;
};

std::vector<TPowerArcModule>& PowerArcModules();
// Loads one module library; its index in the table, or -1 when missing or rejected.
int32_t LoadPowerArcModule(const std::string& file_name);
void RegisterBuiltinModule();
void FreePowerArcModules();
// Start-up: the built-in module, then "PowerRANK", "PowerZIP" and "PowerPPM" from the
// program folder (or the library search path). Done once; later calls do nothing.
void InitPowerArc();
void DonePowerArc();

class TPowerArcDecompressStream : public TStream {
 public:
  // Reads the signature from source's position and selects the module; throws
  // EPowerArcError("Invalid acrhive index").
  explicit TPowerArcDecompressStream(TStream& source);
  ~TPowerArcDecompressStream() override;

  // Built-in module: count bytes, fewer at the end, then 0. Library module: count, fewer at
  // the end, then -1. A damaged or cut bzip2 stream throws Exception("error %d") / a
  // damaged-archive message.
  int64_t Read(void* buffer, int64_t count) override;
  // Only offset 0 from the current position (returns the bytes delivered); else EPowerArcError.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Size() override;

  std::function<void(int32_t value)> FOnProgress;
  void DoProgress(int32_t value);
  int32_t ModuleIndex() const { return FModuleIndex; }

 private:
  struct BzState;
  friend int32_t PowerArcReadCallback(void*, void*, int32_t);
  friend int32_t PowerArcWriteCallback(void*, const void*, int32_t);
  int64_t ReadLibrary(uint8_t* buffer, int64_t count);

  TStream& FSource;
  int32_t FModuleIndex = 0;
  std::thread FThread;
  bool FThreadStarted = false;
  int FPipeRead = -1;
  int FPipeWrite = -1;
  int32_t FTotal = 0;
  std::unique_ptr<BzState> FBZStream;
  std::atomic<bool> FDone{false};
};

}  // namespace kel
