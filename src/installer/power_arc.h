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
// Start-up: the built-in module, then "PowerRANK.so", "PowerZIP.so" and "PowerPPM.so", each
// from the program folder when it lies there, else by bare name through the library search
// path. Missing or rejected libraries are skipped quietly. Later calls do nothing until
// DonePowerArc has emptied the table; then it runs again.
void InitPowerArc();
// Frees every module library and empties the table.
void DonePowerArc();

class TPowerArcDecompressStream : public TStream {
 public:
  // Reads the signature from source's position and selects the module; throws
  // EPowerArcError("Invalid acrhive index").
  explicit TPowerArcDecompressStream(TStream& source);
  ~TPowerArcDecompressStream() override;

  // Built-in module: count bytes, fewer at the end, then 0. Damaged bzip2 data throws
  // EDamagedArchive("error %d") with the library's code (-1 for bytes behind the end
  // marker), a stream cut short EDamagedArchive("Damaged patch archive: the bzip2 data ends
  // early"). Library module: count, fewer at the end, then -1; 0 for count <= 0, which
  // starts nothing. The first positive read starts the module on a worker thread, joined to
  // the reader by a pipe; a module that stops early shows only as an early end.
  int64_t Read(void* buffer, int64_t count) override;
  // Only offset 0 from the current position (returns the bytes delivered); else EPowerArcError.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Size() override;

  // Uncompressed bytes produced so far: after every bzip2 decoding step, or after every
  // library read that delivered bytes. Always called on the reader's thread.
  std::function<void(int64_t value)> FOnProgress;
  void DoProgress(int64_t value);
  int32_t ModuleIndex() const { return FModuleIndex; }

 private:
  struct BzState;
  friend int32_t PowerArcReadCallback(void*, void*, int32_t);
  friend int32_t PowerArcWriteCallback(void*, const void*, int32_t);
  int64_t ReadLibrary(uint8_t* buffer, int64_t count);
  void StartWorker();

  TStream& FSource;
  int32_t FModuleIndex = 0;
  std::thread FThread;
  bool FThreadStarted = false;
  int FPipeRead = -1;
  int FPipeWrite = -1;
  int64_t FTotal = 0;
  std::unique_ptr<BzState> FBZStream;
  std::atomic<bool> FDone{false};
};

}  // namespace kel
