// Speed and memory of installing one large patch through TPatcher::InstallPatch.
// The patch holds art records (kind 2) of 2 to 14 KB of 16-bit pixel data, at least 100 MB
// of record stream, bzip2-compressed. In the same run `bzip2 -dc` decodes the same bzip2
// data to /dev/null; the installation (decompression into the temporary file, the record
// loop, the art files written) is compared with it. Goals: at most 1.10 times `bzip2 -dc`,
// and a peak resident size of at most the archive's size + 64 MB.
#include <bzlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer/file_cache.h"
#include "installer/power_arc.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "run/patcher.h"
#include "run/texts.h"
#include "support/fixture.h"
#include "support/patch_builder.h"

using namespace kel;

namespace {

constexpr int64_t kStreamGoal = 100LL << 20;
constexpr int kRounds = 3;

double Seconds(const std::function<void()>& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double CpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakResidentKb() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Compresses the record stream as it is made, so that the generator holds little memory
// and the peak resident size stays the installer's.
class BzipFileWriter {
 public:
  explicit BzipFileWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")), out_(1 << 20) {
    if (!file_) throw std::runtime_error("cannot create " + path);
    if (BZ2_bzCompressInit(&stream_, 9, 0, 30) != BZ_OK) throw std::runtime_error("bzip2 set-up failed");
  }
  ~BzipFileWriter() {
    if (file_) std::fclose(file_);
  }
  void Write(const std::string& bytes) {
    stream_.next_in = const_cast<char*>(bytes.data());
    stream_.avail_in = static_cast<unsigned>(bytes.size());
    while (stream_.avail_in > 0) Step(BZ_RUN);
    written_ += static_cast<int64_t>(bytes.size());
  }
  int64_t Finish() {
    while (Step(BZ_FINISH) != BZ_STREAM_END) {
    }
    BZ2_bzCompressEnd(&stream_);
    std::fclose(file_);
    file_ = nullptr;
    return written_;
  }

 private:
  int Step(int action) {
    stream_.next_out = out_.data();
    stream_.avail_out = static_cast<unsigned>(out_.size());
    const int rc = BZ2_bzCompress(&stream_, action);
    if (rc < 0) throw std::runtime_error("bzip2 compression failed");
    std::fwrite(out_.data(), 1, out_.size() - stream_.avail_out, file_);
    return rc;
  }

  std::FILE* file_;
  bz_stream stream_{};
  std::vector<char> out_;
  int64_t written_ = 0;
};

// Art-like pixels: smooth colour gradients with noise and transparent runs.
std::string ArtPayload(uint32_t& seed, size_t size) {
  std::string bytes(size, '\0');
  const uint32_t base = (seed >> 8) & 0x7FFF;
  for (size_t i = 0; i + 1 < size; i += 2) {
    seed = seed * 1664525u + 1013904223u;
    const size_t pixel = i / 2;
    uint16_t value = 0;
    if ((pixel / 44) % 5 != 0 && pixel % 44 > 6) value = static_cast<uint16_t>((base + pixel % 44 * 33 + pixel / 44 * 7 + (seed >> 29)) & 0x7FFF);
    bytes[i] = static_cast<char>(value & 0xFF);
    bytes[i + 1] = static_cast<char>(value >> 8);
  }
  return bytes;
}

// Writes archive + size trailer as the patch file, and the bare bzip2 data beside it.
int64_t MakePatch(const std::string& bz_path, const std::string& patch_path, int64_t& records) {
  BzipFileWriter writer(bz_path);
  uint32_t seed = 12345;
  int64_t total = 0;
  records = 0;
  while (total < kStreamGoal) {
    const size_t size = 2048 + (seed >> 7) % 12288;
    const std::string record = test::RecordHeader(static_cast<int32_t>(records * 12), static_cast<int32_t>(size), 0, 2) +
                               ArtPayload(seed, size);
    writer.Write(record);
    total += static_cast<int64_t>(record.size());
    ++records;
  }
  writer.Finish();
  TFileStream bz(bz_path, FileMode::OpenRead);
  TFileStream patch(patch_path, FileMode::Create);
  patch.WriteBuffer("BZIP0001", 8);
  patch.CopyFrom(bz, bz.Size());
  const std::string trailer = test::Le32(static_cast<int32_t>(total));
  patch.WriteBuffer(trailer.data(), 4);
  patch.Close();
  return total;
}

// The reader alone: the archive decoded from memory in the installer's 4096-byte pieces.
void DecodeOnly(const std::string& patch_path) {
  TMemoryStream archive;
  archive.LoadFromFile(patch_path);
  archive.Data().resize(archive.Data().size() - 4);
  archive.SetPosition(0);
  TPowerArcDecompressStream reader(archive);
  char piece[4096];
  while (reader.Read(piece, sizeof piece) > 0) {
  }
}

void ResetArtFiles(test::TestPatcher& p) {
  p.Cache().CloseAll();
  p.WriteGameFile("artidx.mul", "");
  p.WriteGameFile("art.mul", "");
  DeleteFile(p.ProgramDir() + "log.txt");  // each patching run starts a new log
}

}  // namespace

int main() {
  test::TestPatcher p;
  FileSuffix = "kel";
  const std::string bz_path = p.ProgramDir() + "records.bz2";
  const std::string patch_path = p.ProgramDir() + "patches/patch_1.kel";
  int64_t records = 0;
  const int64_t total = MakePatch(bz_path, patch_path, records);
  const int64_t archive = FileSize(patch_path) - 4;
  const std::string bzip2_command = "bzip2 -dc '" + bz_path + "' > /dev/null";
  std::printf("patch: %lld art records, record stream %.1f MB, archive %.1f MB\n", static_cast<long long>(records),
              total / 1048576.0, archive / 1048576.0);
  std::fflush(stdout);
  const long rss_before = PeakResidentKb();

  double install = 1e9;
  double bzip2 = 1e9;
  double decode = 1e9;
  double install_cpu = 0;
  for (int round = 0; round < kRounds; ++round) {  // alternating, so that both see the same machine
    ResetArtFiles(p);
    p.Window().Memo.Clear();
    const double cpu_before = CpuSeconds();
    const double wall = Seconds([&] {
      TFileStream file(patch_path, FileMode::OpenRead);
      p.Window().InstallPatch(file);
      p.Cache().CloseAll();
    });
    if (wall < install) {
      install = wall;
      install_cpu = CpuSeconds() - cpu_before;
    }
    bzip2 = std::min(bzip2, Seconds([&] {
      if (std::system(bzip2_command.c_str()) != 0) throw std::runtime_error("bzip2 -dc failed");
    }));
  }
  const long peak = PeakResidentKb();
  for (int round = 0; round < kRounds; ++round) decode = std::min(decode, Seconds([&] { DecodeOnly(patch_path); }));
  if (FileSize(p.GameDir() + "artidx.mul") != records * 12) {
    std::printf("FAILED: the art index holds %lld bytes\n", static_cast<long long>(FileSize(p.GameDir() + "artidx.mul")));
    return 1;
  }
  // What the record loop spends on the run's texts: each art record looks up three texts
  // and writes three log lines, each lookup reading "language.ini" and each line opening
  // and closing "log.txt".
  const int64_t calls = 3 * records;
  const double lookups = Seconds([&] {
    for (int64_t i = 0; i < calls; ++i) p.Window().Translate("Next index");
  });
  const double lines = Seconds([&] {
    for (int64_t i = 0; i < calls; ++i) WriteLog("Patche Art. Index: 12345");
  });
  const double goal_kb = archive / 1024.0 + 64 * 1024.0;
  std::printf("install: %.3f s; bzip2 -dc: %.3f s; ratio %.3f (goal <= 1.10)\n", install, bzip2, install / bzip2);
  std::printf("  of which on the processor: %.3f s\n", install_cpu);
  std::printf("  the loop's %lld text lookups and %lld log lines, timed alone: %.3f s and %.3f s\n",
              static_cast<long long>(calls), static_cast<long long>(calls), lookups, lines);
  std::printf("  the archive reader alone, from memory: %.3f s (ratio %.3f)\n", decode, decode / bzip2);
  std::printf("peak resident: %.1f MB (%.1f MB before installing); goal <= archive + 64 MB = %.1f MB: %s\n",
              peak / 1024.0, rss_before / 1024.0, goal_kb / 1024.0, peak <= goal_kb ? "met" : "MISSED");
  return 0;
}
