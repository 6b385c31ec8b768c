// Speed of the reindex on a family of the real size: a 100 MB art data file of which a third
// is dead (items that patches replaced; the live replacements lie at the end, as records
// append them), against a plain `cp` of a file holding just the live bytes, in the same run.
// The reindex also syncs its two new files before putting them in place, so the figures of
// `cp` followed by `sync` of the copy are given as well. Goal: at most 1.3 times `cp`.
// Then the statics of a whole map, once with the items in index order and once shuffled:
// the shuffled reindex should cost about what the ordered one does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "installer/records.h"
#include "platform/file_stream.h"
#include "support/fixture.h"
#include "support/patch_builder.h"

using namespace kel;

namespace {

constexpr int64_t kDataSize = 100 << 20;
constexpr int kRounds = 3;

double Seconds(const std::function<void()>& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  TFileStream file(path, FileMode::Create);
  file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  file.Close();
}

struct Family {
  std::string index, data;
  std::string live;  // the live items in the order of the index: what the new data must be
  int64_t entries = 0;
};

// Items of 200 bytes to 8 KiB. Every second entry's item was replaced by a patch: its old
// bytes stay where they were, the live copy is appended at the end of the data.
Family MakeFamily() {
  Family f;
  std::mt19937 random(1);
  std::vector<int32_t> offsets, lengths;
  std::vector<std::string> items;
  std::string replaced;
  std::vector<size_t> replaced_entries;
  while (static_cast<int64_t>(f.data.size() + replaced.size()) < kDataSize) {
    const int32_t length = static_cast<int32_t>(200 + random() % 8000);
    std::string item(static_cast<size_t>(length), static_cast<char>(random()));
    offsets.push_back(static_cast<int32_t>(f.data.size()));
    lengths.push_back(length);
    if (offsets.size() % 2 == 0) {
      f.data += std::string(static_cast<size_t>(length), '\0');  // the dead old version
      replaced_entries.push_back(offsets.size() - 1);
      replaced += item;
    } else {
      f.data += item;
    }
    items.push_back(std::move(item));
  }
  int64_t at = static_cast<int64_t>(f.data.size());
  for (size_t e : replaced_entries) {
    offsets[e] = static_cast<int32_t>(at);
    at += lengths[e];
  }
  f.data += replaced;
  for (size_t e = 0; e < offsets.size(); ++e) {
    f.index += test::IndexEntryBytes(offsets[e], lengths[e], 0);
    f.live += items[e];
  }
  f.entries = static_cast<int64_t>(offsets.size());
  return f;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// The statics of a whole map: 393216 blocks of a few objects each (about 18 MB). In index
// order each block's objects follow the last; shuffled, the blocks' objects lie all over
// the data file, as patches that rewrote blocks in no particular order leave them.
Family MakeStatics(bool shuffled) {
  constexpr int kBlocks = 393216;
  std::mt19937 random(2);
  std::vector<int32_t> lengths(kBlocks);
  for (int32_t& length : lengths) length = static_cast<int32_t>(7 * (random() % 12 + 1));
  std::vector<int> order(kBlocks);
  for (int b = 0; b < kBlocks; ++b) order[static_cast<size_t>(b)] = b;
  if (shuffled) std::shuffle(order.begin(), order.end(), random);
  std::vector<int32_t> offsets(kBlocks);
  std::vector<std::string> items(kBlocks);
  Family f;
  for (int b : order) {
    offsets[static_cast<size_t>(b)] = static_cast<int32_t>(f.data.size());
    items[static_cast<size_t>(b)] = std::string(static_cast<size_t>(lengths[static_cast<size_t>(b)]),
                                                static_cast<char>(b));
    f.data += items[static_cast<size_t>(b)];
  }
  for (int b = 0; b < kBlocks; ++b) {
    f.index += test::IndexEntryBytes(offsets[static_cast<size_t>(b)], lengths[static_cast<size_t>(b)], 0);
    f.live += items[static_cast<size_t>(b)];
  }
  f.entries = kBlocks;
  return f;
}

// The best of a few reindexes of the statics family of map 0 (command code 4).
double ReindexStatics(test::TestPatcher& patcher, const Family& family) {
  const std::string game = patcher.GameDir();
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    WriteWhole(game + "staidx0.mul", family.index);
    WriteWhole(game + "statics0.mul", family.data);
    Shell("cat '" + game + "statics0.mul' > /dev/null; sync");
    best = std::min(best, Seconds([&] { Reindex(patcher.Window(), 4); }));
    if (patcher.ReadGameFile("statics0.mul") != family.live) {
      std::printf("FAILED: the rebuilt statics differ\n");
      std::exit(1);
    }
  }
  return best;
}

}  // namespace

int main() {
  test::TestPatcher patcher;
  patcher.Cache();
  const std::string game = patcher.GameDir();
  const Family family = MakeFamily();
  std::printf("family: %lld entries, data %.1f MB, live %.1f MB (%.0f%% dead)\n",
              static_cast<long long>(family.entries), family.data.size() / 1048576.0, family.live.size() / 1048576.0,
              100.0 - 100.0 * family.live.size() / family.data.size());
  WriteWhole(game + "live.bin", family.live);

  double reindex = 1e9, cp = 1e9, cp_sync = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    WriteWhole(game + "artidx.mul", family.index);
    WriteWhole(game + "art.mul", family.data);
    // Both sources in the page cache, nothing left to write back from the set-up.
    Shell("cat '" + game + "art.mul' '" + game + "live.bin' > /dev/null; sync");
    reindex = std::min(reindex, Seconds([&] { Reindex(patcher.Window(), 1); }));
    if (patcher.ReadGameFile("art.mul") != family.live) {
      std::printf("FAILED: the rebuilt data differs\n");
      return 1;
    }
    std::remove((game + "copy.bin").c_str());
    Shell("sync");
    cp = std::min(cp, Seconds([&] { Shell("cp '" + game + "live.bin' '" + game + "copy.bin'"); }));
    std::remove((game + "copy.bin").c_str());
    Shell("sync");
    cp_sync = std::min(cp_sync, Seconds([&] {
      Shell("cp '" + game + "live.bin' '" + game + "copy.bin' && sync '" + game + "copy.bin'");
    }));
  }
  std::printf("reindex          %.3f s\n", reindex);
  std::printf("cp of live bytes %.3f s   ratio %.2f (goal <= 1.3)\n", cp, reindex / cp);
  std::printf("cp + sync        %.3f s   ratio %.2f\n", cp_sync, reindex / cp_sync);

  const Family ordered = MakeStatics(false), shuffled = MakeStatics(true);
  std::printf("statics: %lld entries, data %.1f MB\n", static_cast<long long>(ordered.entries),
              ordered.data.size() / 1048576.0);
  const double in_order = ReindexStatics(patcher, ordered);
  const double out_of_order = ReindexStatics(patcher, shuffled);
  std::printf("statics in index order %.3f s\n", in_order);
  std::printf("statics shuffled       %.3f s   ratio %.2f (goal: about 1)\n", out_of_order, out_of_order / in_order);
  return 0;
}
