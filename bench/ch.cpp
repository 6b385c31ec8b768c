// Speed of the height change on a 512 x 512 tile rectangle of a 4096-row map with ten
// statics per block, reported as time per tile, with the label update and the processing of
// messages of every tile on the headless backend: both switches, ground only, statics only,
// and neither (the cost of the label and the messages alone).
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "installer/records.h"
#include "platform/file_stream.h"
#include "support/fixture.h"
#include "support/patch_builder.h"
#include "support/record_streams.h"

using namespace kel;

namespace {

constexpr int kMapHeight = 4096;
constexpr int kBlocksPerColumn = kMapHeight / 8;
constexpr int kColumns = 64;
constexpr int kTiles = 512;
constexpr int kStaticsPerBlock = 10;

double Seconds(const std::function<void()>& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Payload(uint8_t terrain, uint8_t statics) {
  return test::Le32(0) + test::Le32(0) + test::Le32(kTiles - 1) + test::Le32(kTiles - 1) + std::string(1, '\0') +
         test::Le16(kMapHeight) + std::string(1, static_cast<char>(terrain)) +
         std::string(1, static_cast<char>(statics)) + test::Le32(1);
}

void WriteFiles(test::TestPatcher& patcher) {
  std::mt19937 random(3);
  const int blocks = kColumns * kBlocksPerColumn;
  std::string map(static_cast<size_t>(blocks) * 196, '\0');
  for (char& c : map) c = static_cast<char>(random());
  std::string index, statics;
  for (int b = 0; b < blocks; ++b) {
    index += test::IndexEntryBytes(static_cast<int32_t>(statics.size()), kStaticsPerBlock * 7, 0);
    for (int s = 0; s < kStaticsPerBlock; ++s) {
      statics += test::Le16(static_cast<uint16_t>(random())) + std::string(1, static_cast<char>(random() % 8)) +
                 std::string(1, static_cast<char>(random() % 8)) + std::string(1, static_cast<char>(random())) +
                 test::Le16(0);
    }
  }
  patcher.WriteGameFile("map0.mul", map);
  patcher.WriteGameFile("staidx0.mul", index);
  patcher.WriteGameFile("statics0.mul", statics);
}

}  // namespace

int main() {
  test::TestPatcher patcher;
  patcher.Cache();
  WriteFiles(patcher);
  struct Variant {
    const char* name;
    uint8_t terrain, statics;
  };
  const double tiles = static_cast<double>(kTiles) * kTiles;
  for (const Variant& v : {Variant{"ground and statics", 1, 1}, Variant{"ground only", 1, 0},
                           Variant{"statics only", 0, 1}, Variant{"neither", 0, 0}}) {
    auto patch = test::PayloadStream(Payload(v.terrain, v.statics));
    const double seconds = Seconds([&] {
      ChangeHeights(patcher.Window(), *patch);
      patcher.Cache().CloseAll();
    });
    std::printf("%-20s %7.3f s for %d x %d tiles, %6.2f us per tile\n", v.name, seconds, kTiles, kTiles,
                seconds * 1e6 / tiles);
  }
  return 0;
}
