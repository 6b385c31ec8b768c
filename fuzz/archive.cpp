// Fuzzes the patch archive reader, and the installer's decompression step around it,
// against what the archive must give. For "BZIP0001" that is libbz2's own decoding of the
// whole stream in one call: the reader, which takes its input and gives its output in
// pieces, must deliver the same bytes, or fail with the library's code ("error -1" for
// bytes behind the end marker), or as cut short when the stream ends early. Two test
// modules stand for the module libraries: "XORT0001" must deliver its data XOR 0x5A,
// "STOP0001" the first half of its data and then an early end. Every other signature is
// refused. The reader's stream operations keep their contract.
//
// The decompression step then gets a patch file of the archive and a size trailer: the
// size of the output, one more for archives of odd length. Its temporary file must hold
// the output, or it must fail with the reader's message, or with a module's output that
// falls short of the trailer, and leave no temporary file behind.
#include <bzlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/patch_thread.h"
#include "installer/power_arc.h"
#include "memory_folder.h"
#include "platform/exception.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/program_folder.h"
#include "support/install_context.h"
#include "support/patch_builder.h"
#include "support/temp_dir.h"

namespace {

constexpr int64_t kPiece = 4096;          // the installer's read size
constexpr int64_t kMaxOutput = 64 << 20;  // a bomb is not a fault of the reader
constexpr int64_t kMaxStepOutput = 4 << 20;
constexpr size_t kSignatureSize = 8;

// What reading an archive to its end gives: all its bytes, or a failure's message after
// `produced` bytes. Neither when the output passes kMaxOutput.
struct Expected {
  bool too_large = false;
  std::optional<std::string> bytes;
  std::string message;
  int64_t produced = 0;
  bool from_module = false;  // the installer holds a module's output to the size trailer
};

Expected Failure(const std::string& message, int64_t produced = 0) {
  Expected e;
  e.message = message;
  e.produced = produced;
  return e;
}

Expected Whole(std::string bytes) {
  Expected e;
  e.produced = static_cast<int64_t>(bytes.size());
  e.bytes = std::move(bytes);
  return e;
}

Expected DecodeAtOnce(const uint8_t* data, size_t size) {
  bz_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) std::abort();
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  stream.avail_in = static_cast<unsigned int>(size);
  std::string out;
  std::vector<char> piece(1 << 16);
  Expected expected;
  for (;;) {
    stream.next_out = piece.data();
    stream.avail_out = static_cast<unsigned int>(piece.size());
    const int rc = BZ2_bzDecompress(&stream);
    const size_t produced = piece.size() - stream.avail_out;
    out.append(piece.data(), produced);
    const auto done = static_cast<int64_t>(out.size());
    if (rc == BZ_STREAM_END) {
      expected = stream.avail_in > 0 ? Failure("error -1", done) : Whole(std::move(out));
      break;
    }
    if (rc < 0) {
      expected = Failure("error " + std::to_string(rc), done);
      break;
    }
    if (done > kMaxOutput) {
      expected.too_large = true;
      break;
    }
    if (produced == 0 && stream.avail_in == 0) {
      expected = Failure("Damaged patch archive: the bzip2 data ends early", done);
      break;
    }
  }
  BZ2_bzDecompressEnd(&stream);
  return expected;
}

Expected ExpectedOutput(const uint8_t* data, size_t size) {
  if (size < kSignatureSize) return Failure("Invalid acrhive index");
  const std::string signature(reinterpret_cast<const char*>(data), kSignatureSize);
  const uint8_t* body = data + kSignatureSize;
  const size_t length = size - kSignatureSize;
  if (signature == "BZIP0001") return DecodeAtOnce(body, length);
  std::string bytes(reinterpret_cast<const char*>(body), length);
  Expected expected = Failure("Invalid acrhive index");
  if (signature == "XORT0001") {
    for (char& c : bytes) c = static_cast<char>(c ^ 0x5A);
    expected = Whole(bytes);
  } else if (signature == "STOP0001") {
    bytes.resize(length / 2);
    expected = Whole(bytes);
  }
  expected.from_module = expected.bytes.has_value();
  return expected;
}

void LoadTestModules() {
  kel::RegisterBuiltinModule();
  // Rejected or refused ones first; the table then holds the built-in module, XORT, STOP.
  for (const char* name : {"bad_iid_module", "missing_export_module", "bzip_dup_module"}) {
    if (kel::LoadPowerArcModule(std::string(KEL_TEST_MODULE_DIR "/") + name + ".so") > 0) std::abort();
  }
  for (const char* name : {"xor_module", "early_stop_module"}) {
    if (kel::LoadPowerArcModule(std::string(KEL_TEST_MODULE_DIR "/") + name + ".so") <= 0) std::abort();
  }
}

template <typename F>
bool Refused(F operation) {
  try {
    operation();
  } catch (const kel::EPowerArcError& e) {
    return e.Message() == "Invalid stream operation";
  }
  return false;
}

void CheckReader(const uint8_t* data, size_t size, const Expected& expected) {
  kel::TMemoryStream source;
  if (size > 0) source.Write(data, static_cast<int64_t>(size));
  source.SetPosition(0);
  std::vector<uint8_t> buffer(kPiece);
  int64_t total = 0;
  std::optional<std::string> failure;
  try {
    kel::TPowerArcDecompressStream reader(source);
    if (reader.Read(buffer.data(), 0) != 0 || reader.Seek(0, kel::SeekOrigin::Current) != 0) std::abort();
    for (;;) {
      const int64_t n = reader.Read(buffer.data(), kPiece);
      if (n <= 0) {
        // The end stays the end.
        if (reader.Read(buffer.data(), kPiece) != n) std::abort();
        break;
      }
      if (expected.bytes) {
        if (total + n > static_cast<int64_t>(expected.bytes->size())) std::abort();
        if (std::memcmp(buffer.data(), expected.bytes->data() + total, static_cast<size_t>(n)) != 0) std::abort();
      }
      total += n;
      if (reader.Seek(0, kel::SeekOrigin::Current) != total) std::abort();
      if (total > kMaxOutput) break;
    }
    if (!Refused([&] { reader.Seek(1, kel::SeekOrigin::Current); }) ||
        !Refused([&] { reader.Seek(0, kel::SeekOrigin::Beginning); }) ||
        !Refused([&] { reader.Write(buffer.data(), 0); }) || !Refused([&] { reader.Size(); })) {
      std::abort();
    }
  } catch (const kel::Exception& e) {
    failure = e.Message();
  }

  if (expected.too_large || total > kMaxOutput) return;
  if (expected.bytes) {
    if (failure || total != static_cast<int64_t>(expected.bytes->size())) std::abort();
  } else if (failure != expected.message) {
    std::abort();
  }
}

// The program folder of the decompression step, with its "patches" folder.
const std::string& StepFolder() {
  static const std::unique_ptr<kel::test::TempDir> folder = kel::fuzz::MemoryFolder();
  static const bool made = (kel::ForceDirectories(folder->Path() + "patches/"),
                            kel::SetProgramFolderForTests(folder->Path()), kel::SetSyncToDiskForTests(false), true);
  (void)made;
  return folder->Path();
}

void CheckDecompressStep(const uint8_t* data, size_t size, const Expected& expected) {
  if (expected.too_large || expected.produced > kMaxStepOutput) return;
  const std::string& program = StepFolder();
  const std::string patch_path = program + "patches/patch.kel";
  const int32_t total_size = static_cast<int32_t>(expected.produced + static_cast<int64_t>(size % 2));
  kel::test::WriteFile(patch_path,
                       std::string(reinterpret_cast<const char*>(data), size) + kel::test::Le32(total_size));
  kel::test::TestInstallContext context(program);
  context.KeepLines = false;
  const std::string temp_name = kel::TempFileName(context.FileSuffix());
  kel::TFileStream patch(patch_path, kel::FileMode::OpenRead);
  kel::TPatchThread thread(context, patch);
  std::unique_ptr<kel::TFileStream> temp;
  std::optional<std::string> failure;
  try {
    temp = thread.DecompressPatch();
  } catch (const kel::Exception& e) {
    failure = e.Message();
  }

  if (total_size == 0) {
    if (failure || temp) std::abort();
  } else if (expected.bytes && (!expected.from_module || total_size == expected.produced)) {
    if (failure || !temp || temp->Size() != expected.produced) std::abort();
    std::string written(static_cast<size_t>(expected.produced), '\0');
    temp->SetPosition(0);
    if (!written.empty()) temp->ReadBuffer(written.data(), static_cast<int64_t>(written.size()));
    if (written != *expected.bytes) std::abort();
  } else {
    const std::string message = expected.bytes ? "Damaged patch archive: " + std::to_string(expected.produced) +
                                                     " of " + std::to_string(total_size) + " bytes decompressed"
                                               : expected.message;
    if (temp || failure != message || kel::FileExists(temp_name)) std::abort();
  }
  temp.reset();
  kel::DeleteFile(temp_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (LoadTestModules(), true);
  (void)ready;
  const Expected expected = ExpectedOutput(data, size);
  CheckReader(data, size, expected);
  CheckDecompressStep(data, size, expected);
  return 0;
}
