// Helpers for tests that apply single patch records directly: a record stream in memory,
// game files read back after the cache has written them out, and the record kinds' own log
// lines without the cache's open lines.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "installer/patch_record.h"
#include "platform/stream.h"
#include "support/fixture.h"

namespace kel::test {

// A record stream holding bytes, positioned at its first byte (where the payload begins).
inline std::unique_ptr<TMemoryStream> PayloadStream(const std::string& bytes) {
  auto stream = std::make_unique<TMemoryStream>();
  if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream->SetPosition(0);
  return stream;
}

inline TPatchRecord Header(int32_t position, int32_t length, int32_t extra, int32_t file_id) {
  TPatchRecord record;
  record.Position = position;
  record.Length = length;
  record.Extra = extra;
  record.FileId = file_id;
  return record;
}

// The file's bytes once every cached stream has been flushed and closed.
inline std::string FlushedGameFile(TestPatcher& patcher, const std::string& name) {
  patcher.Cache().CloseAll();
  return patcher.ReadGameFile(name);
}

// "log.txt" without the lines "Öffne <name>." and "<name> geöffnet." of the data-file cache.
inline std::vector<std::string> RecordLogLines(const TestPatcher& patcher) {
  std::vector<std::string> lines;
  for (const std::string& line : patcher.LogLines()) {
    if (line.rfind("\xD6" "ffne ", 0) == 0) continue;
    const std::string opened = " ge\xF6" "ffnet.";
    if (line.size() >= opened.size() && line.compare(line.size() - opened.size(), opened.size(), opened) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// The record kinds' log lines written after the mark was taken.
class LogMark {
 public:
  explicit LogMark(const TestPatcher& patcher) : patcher_(patcher), start_(RecordLogLines(patcher).size()) {}
  std::vector<std::string> NewLines() const {
    std::vector<std::string> lines = RecordLogLines(patcher_);
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(start_), lines.end());
  }

 private:
  const TestPatcher& patcher_;
  size_t start_;
};

}  // namespace kel::test
