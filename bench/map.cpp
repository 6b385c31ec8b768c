// Speed of the map and tile data records on files of the real size.
//  1. A whole-map record (kind 6, 393216 blocks, 75 MB) that sets one cell in every block,
//     against a plain sequential read of the same payload and read and write of the same
//     map bytes in large pieces, in the same run. Goal: at most 1.5 times the baseline.
//  2. A whole-map record that sets nothing: it must write nothing (the file's mtime stays).
//  3. A fixed-size tile data record (32768 entries, all set), as time per entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "installer/records.h"
#include "platform/file_stream.h"
#include "support/fixture.h"
#include "support/patch_builder.h"

using namespace kel;

namespace {

constexpr int64_t kBlocks = 393216;
constexpr int64_t kBlock = 196;
constexpr int64_t kImage = 192;
constexpr int kRounds = 7;

double Seconds(const std::function<void()>& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Best(const std::function<void()>& action) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) best = std::min(best, Seconds(action));
  return best;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  TFileStream file(path, FileMode::Create);
  file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  file.Close();
}

int64_t Mtime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The least I/O the record needs: the payload read once, the map read and written once.
void Baseline(const std::string& patch_path, const std::string& map_path) {
  std::vector<char> piece(1 << 20);
  TFileStream patch(patch_path, FileMode::OpenRead);
  while (patch.Read(piece.data(), static_cast<int64_t>(piece.size())) > 0) {
  }
  TFileStream map(map_path, FileMode::OpenReadWrite, true);
  for (;;) {
    const int64_t n = map.Read(piece.data(), static_cast<int64_t>(piece.size()));
    if (n <= 0) break;
    map.Seek(-n, SeekOrigin::Current);
    map.WriteBuffer(piece.data(), n);
  }
  map.Close();
}

void ApplyMapFile(test::TestPatcher& p, const std::string& patch_path, int32_t file_id) {
  TFileStream patch(patch_path, FileMode::OpenRead);
  TPatchRecord record;
  record.FileId = file_id;
  ApplyMap(p.Window(), record, patch);
  p.Cache().CloseAll();
}

}  // namespace

int main() {
  test::TestPatcher p;
  p.Cache();
  const std::string map_path = p.GameDir() + "map0.mul";
  const std::string set_patch = p.ProgramDir() + "set.patch";
  const std::string empty_patch = p.ProgramDir() + "empty.patch";

  std::string map(static_cast<size_t>(kBlocks * kBlock), '\0');
  for (size_t k = 0; k < map.size(); ++k) map[k] = static_cast<char>(k % 251);
  WriteWhole(map_path, map);
  map.clear();
  map.shrink_to_fit();
  std::string images(static_cast<size_t>(kBlocks * kImage), '\0');
  WriteWhole(empty_patch, images);
  for (int64_t b = 0; b < kBlocks; ++b) images[static_cast<size_t>(b * kImage + (b % 64) * 3)] = 7;
  WriteWhole(set_patch, images);
  images.clear();
  images.shrink_to_fit();

  Baseline(set_patch, map_path);  // warm the page cache
  double baseline = 1e9;
  double record = 1e9;
  for (int i = 0; i < kRounds; ++i) {  // alternating, so that both see the same machine
    baseline = std::min(baseline, Seconds([&] { Baseline(set_patch, map_path); }));
    record = std::min(record, Seconds([&] { ApplyMapFile(p, set_patch, 6); }));
  }
  std::printf("map kind 6, one cell in each of %lld blocks: %.3f s; baseline read+write %.3f s; ratio %.2f (goal <= 1.5)\n",
              static_cast<long long>(kBlocks), record, baseline, record / baseline);
  std::fflush(stdout);

  const int64_t before = Mtime(map_path);
  const double nothing = Best([&] { ApplyMapFile(p, empty_patch, 6); });
  const bool untouched = Mtime(map_path) == before;
  std::printf("map kind 6 that sets nothing: %.3f s; file written: %s\n", nothing, untouched ? "no" : "YES");

  constexpr int64_t kEntries = 16384;
  std::string tiledata(static_cast<size_t>(428032 + 512 * 1188), '\0');
  WriteWhole(p.GameDir() + "tiledata.mul", tiledata);
  std::string payload;
  for (int64_t j = 0; j < kEntries; ++j) payload += std::string(26, static_cast<char>(1 + j % 200));
  for (int64_t j = 0; j < kEntries; ++j) payload += std::string(37, static_cast<char>(1 + j % 200));
  const std::string tile_patch = p.ProgramDir() + "tile.patch";
  WriteWhole(tile_patch, payload);
  const double tiles = Best([&] {
    TFileStream patch(tile_patch, FileMode::OpenRead);
    TPatchRecord record;
    record.FileId = 7;
    ApplyTiledata(p.Window(), record, patch);
    p.Cache().CloseAll();
  });
  std::printf("tiledata kind 7, %lld entries all set: %.3f ms, %.1f ns per entry\n",
              static_cast<long long>(2 * kEntries), tiles * 1e3, tiles * 1e9 / (2 * kEntries));
  std::fflush(stdout);
  return untouched ? 0 : 1;
}
