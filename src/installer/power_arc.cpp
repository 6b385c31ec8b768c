#include "installer/power_arc.h"

#include <bzlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "installer/damaged_archive.h"
#include "platform/files.h"
#include "platform/program_folder.h"

namespace kel {

namespace {

constexpr char kBuiltinSignature[8] = {'B', 'Z', 'I', 'P', '0', '0', '0', '1'};

const TPowerArcModuleInfo kBuiltinInfo = {
    kPowerArcInterfaceId,
    "BZIP",
    "bzip2 compression, one bzip2 stream behind the signature",
    "",  // no options: the list is a single zero byte
    209,
    209,
    {'B', 'Z', 'I', 'P', '0', '0', '0', '1'},
};

const char* const kModuleLibraries[] = {"PowerRANK.so", "PowerZIP.so", "PowerPPM.so"};

constexpr size_t kBzInputPiece = 65536;
constexpr int kPipeBufferSize = 16384;
// One pipe read or write never moves more than this, so that counts stay in 32 bits.
constexpr int64_t kMaxPiece = 1 << 30;

[[noreturn]] void InvalidIndex() { throw EPowerArcError("Invalid acrhive index"); }
[[noreturn]] void InvalidOperation() { throw EPowerArcError("Invalid stream operation"); }

// Codes that mean the compressed bytes themselves are wrong; the others (memory, a misused
// library) are failures of this machine, not of the archive.
[[noreturn]] void ThrowBzError(int code) {
  const std::string message = "error " + std::to_string(code);
  if (code == BZ_SEQUENCE_ERROR || code == BZ_DATA_ERROR || code == BZ_DATA_ERROR_MAGIC) throw EDamagedArchive(message);
  throw Exception(message);
}

std::vector<std::string> OptionList(const char* names) {
  std::vector<std::string> options;
  if (!names) return options;
  while (*names != '\0') {
    options.emplace_back(names);
    names += options.back().size() + 1;
  }
  return options;
}

void* Export(void* handle, const char* name) { return ::dlsym(handle, name); }

void CloseDescriptor(int& fd) {
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<TPowerArcModule>& PowerArcModules() {
  // Never destroyed: the library's closing step frees the modules after static objects
  // may already be gone.
  static auto* modules = new std::vector<TPowerArcModule>;
  return *modules;
}

void RegisterBuiltinModule() {
  FreePowerArcModules();
  TPowerArcModule builtin;
  builtin.Info = &kBuiltinInfo;
  builtin.Options = OptionList(kBuiltinInfo.OptionNames);
  PowerArcModules().push_back(std::move(builtin));
}

int32_t LoadPowerArcModule(const std::string& file_name) {
  void* handle = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return -1;
  auto reject = [handle] {
    ::dlclose(handle);
    return -1;
  };
  auto get_info = reinterpret_cast<TPowerArcGetModuleInfo>(Export(handle, "GetPowerArcModuleInfo"));
  if (!get_info) return reject();
  const TPowerArcModuleInfo* info = get_info();
  // A library that hands out no record cannot be told apart from a foreign one.
  if (!info) return reject();

  std::vector<TPowerArcModule>& table = PowerArcModules();
  for (size_t i = 0; i < table.size(); ++i) {
    if (std::memcmp(table[i].Info->Signature, info->Signature, sizeof info->Signature) == 0) {
      ::dlclose(handle);
      return static_cast<int32_t>(i);
    }
  }

  TPowerArcModule module;
  module.SetOptions = Export(handle, "SetOptions");
  module.Compress = Export(handle, "Compress");
  module.CompressMem = Export(handle, "CompressMem");
  module.Decompress = reinterpret_cast<TPowerArcDecompress>(Export(handle, "Decompress"));
  if (!info->InterfaceId || std::strcmp(info->InterfaceId, kPowerArcInterfaceId) != 0) return reject();
  if (!module.SetOptions || !module.Compress || !module.CompressMem || !module.Decompress) return reject();

  module.FileName = file_name;
  module.Handle = handle;
  module.Info = info;
  module.Options = OptionList(info->OptionNames);
  table.push_back(std::move(module));
  return static_cast<int32_t>(table.size() - 1);
}

void FreePowerArcModules() {
  std::vector<TPowerArcModule>& table = PowerArcModules();
  for (TPowerArcModule& module : table) {
    if (module.Handle) ::dlclose(module.Handle);
    module.Handle = nullptr;
  }
  table.clear();
}

void InitPowerArc() {
  if (!PowerArcModules().empty()) return;
  RegisterBuiltinModule();
  for (const char* name : kModuleLibraries) {
    const std::string local = ProgramFolder() + name;
    LoadPowerArcModule(FileExists(local) ? local : std::string(name));
  }
}

void DonePowerArc() { FreePowerArcModules(); }

// The built-in module's decoding state: one bzip2 stream read from the source in pieces.
struct TPowerArcDecompressStream::BzState {
  explicit BzState(TStream& source) : Source(source), Input(kBzInputPiece) {
    std::memset(&Stream, 0, sizeof Stream);
    const int rc = BZ2_bzDecompressInit(&Stream, /*verbosity=*/0, /*small=*/0);
    if (rc != BZ_OK) ThrowBzError(rc);
  }
  ~BzState() { BZ2_bzDecompressEnd(&Stream); }
  BzState(const BzState&) = delete;
  BzState& operator=(const BzState&) = delete;

  int64_t Produced() const {
    return static_cast<int64_t>(static_cast<uint64_t>(Stream.total_out_hi32) << 32 | Stream.total_out_lo32);
  }
  void Refill() {
    if (Stream.avail_in > 0 || SourceDone) return;
    const int64_t n = Source.Read(Input.data(), static_cast<int64_t>(Input.size()));
    if (n <= 0) {
      SourceDone = true;
      return;
    }
    Stream.next_in = Input.data();
    Stream.avail_in = static_cast<unsigned int>(n);
  }

  TStream& Source;
  std::vector<char> Input;
  bz_stream Stream;
  bool SourceDone = false;
  bool Ended = false;  // the end marker has been decoded
};

int32_t PowerArcReadCallback(void* data, void* buffer, int32_t count) {
  auto* reader = static_cast<TPowerArcDecompressStream*>(data);
  if (count <= 0) return 0;
  try {
    return static_cast<int32_t>(reader->FSource.Read(buffer, count));
  } catch (...) {
    return 0;  // nothing may cross into the module: an unreadable source ends the data
  }
}

int32_t PowerArcWriteCallback(void* data, const void* buffer, int32_t count) {
  auto* reader = static_cast<TPowerArcDecompressStream*>(data);
  if (count < 0) return -1;
  const auto* in = static_cast<const char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(reader->FPipeWrite, in + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;  // EPIPE once the reader has gone
    done += static_cast<int32_t>(n);
  }
  return count;
}

TPowerArcDecompressStream::TPowerArcDecompressStream(TStream& source) : FSource(source) {
  char signature[8];
  int64_t got = 0;
  while (got < 8) {
    const int64_t n = FSource.Read(signature + got, 8 - got);
    if (n <= 0) InvalidIndex();
    got += n;
  }
  const std::vector<TPowerArcModule>& table = PowerArcModules();
  int32_t index = -1;
  for (size_t i = 0; i < table.size() && index < 0; ++i) {
    if (std::memcmp(table[i].Info->Signature, signature, 8) == 0) index = static_cast<int32_t>(i);
  }
  // Without a start-up the built-in module is still known.
  if (table.empty() && std::memcmp(kBuiltinSignature, signature, 8) == 0) index = 0;
  if (index < 0) InvalidIndex();
  if (index == 0) FBZStream = std::make_unique<BzState>(FSource);
  FModuleIndex = index;
}

TPowerArcDecompressStream::~TPowerArcDecompressStream() {
  if (FThreadStarted) {
    // Closing the read end makes the module's next write fail, so it returns soon.
    CloseDescriptor(FPipeRead);
    FThread.join();
  }
  CloseDescriptor(FPipeRead);
  CloseDescriptor(FPipeWrite);
}

void TPowerArcDecompressStream::DoProgress(int64_t value) {
  if (FOnProgress) FOnProgress(value);
}

int64_t TPowerArcDecompressStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  if (!FBZStream) {
    const int64_t got = ReadLibrary(out, count);
    if (got > 0) {
      FTotal += got;
      DoProgress(FTotal);
    }
    return got;
  }

  BzState& bz = *FBZStream;
  int64_t done = 0;
  while (done < count) {
    const int64_t want = std::min(count - done, kMaxPiece);
    bz.Stream.next_out = reinterpret_cast<char*>(out + done);
    bz.Stream.avail_out = static_cast<unsigned int>(want);
    bz.Refill();
    // After the end marker only a clean end is left; any further byte is decoded and
    // fails as the library reports it.
    if (bz.Ended && bz.Stream.avail_in == 0) break;
    const unsigned int input_before = bz.Stream.avail_in;
    const int rc = BZ2_bzDecompress(&bz.Stream);
    if (rc < 0) ThrowBzError(rc);
    if (rc == BZ_STREAM_END) bz.Ended = true;
    const int64_t produced = want - bz.Stream.avail_out;
    done += produced;
    DoProgress(bz.Produced());
    // Nothing in, nothing out, and no end marker yet: the stream was cut short.
    if (!bz.Ended && produced == 0 && input_before == 0 && bz.SourceDone) {
      throw EDamagedArchive("Damaged patch archive: the bzip2 data ends early");
    }
  }
  FTotal += done;
  return done;
}

void TPowerArcDecompressStream::StartWorker() {
  FThreadStarted = true;  // once only, even when the start fails
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw Exception("Cannot create the decompression pipe: " + std::string(std::strerror(errno)));
  }
  FPipeRead = fds[0];
  FPipeWrite = fds[1];
  // The module runs at most this far ahead of the reader. Where the size cannot be set
  // the pipe keeps its default, which only lets the module run further ahead.
  (void)::fcntl(FPipeWrite, F_SETPIPE_SZ, kPipeBufferSize);

  const TPowerArcDecompress decompress = PowerArcModules()[static_cast<size_t>(FModuleIndex)].Decompress;
  try {
    FThread = std::thread([this, decompress] {
      // A write into a pipe whose reader has gone must fail with EPIPE, not end the process.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      try {
        decompress(this, PowerArcReadCallback, PowerArcWriteCallback);
      } catch (...) {
        // The module's own failures show to the reader as an early end of the data.
      }
      CloseDescriptor(FPipeWrite);
      FDone = true;
    });
  } catch (const std::system_error& e) {
    FThreadStarted = false;
    CloseDescriptor(FPipeRead);
    CloseDescriptor(FPipeWrite);
    throw Exception(std::string("Cannot start the decompression thread: ") + e.what());
  }
}

int64_t TPowerArcDecompressStream::ReadLibrary(uint8_t* buffer, int64_t count) {
  if (!FThreadStarted) StartWorker();
  if (FPipeRead < 0) return -1;
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(FPipeRead, buffer + done, static_cast<size_t>(std::min(count - done, kMaxPiece)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? done : -1;  // end of the data: the module closed the write end
    done += n;
    if (done < count) sched_yield();  // let the module refill the pipe
  }
  return done;
}

int64_t TPowerArcDecompressStream::Seek(int64_t offset, SeekOrigin origin) {
  if (offset == 0 && origin == SeekOrigin::Current) return FTotal;
  InvalidOperation();
}

int64_t TPowerArcDecompressStream::Write(const void*, int64_t) { InvalidOperation(); }

int64_t TPowerArcDecompressStream::Size() { InvalidOperation(); }

}  // namespace kel
