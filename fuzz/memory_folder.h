// Scratch folders of the fuzz targets, in memory (/dev/shm) where the system has such a
// folder, else in the usual temporary folder. Files written, renamed over others and
// truncated there cost no journal and no write-back, which on ext4 would be most of an
// input's time.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kel::fuzz {

inline std::unique_ptr<kel::test::TempDir> MemoryFolder() {
  const char* memory = "/dev/shm";
  if (access(memory, W_OK | X_OK) != 0) return std::make_unique<kel::test::TempDir>();
  const char* previous = std::getenv("TMPDIR");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("TMPDIR", memory, 1);
  auto folder = std::make_unique<kel::test::TempDir>();
  if (saved) {
    setenv("TMPDIR", saved->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return folder;
}

}  // namespace kel::fuzz
