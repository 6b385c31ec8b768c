#include "installer/file_cache.h"

#include <exception>

#include "platform/exception.h"

namespace kel {

namespace {

// The cache's two log lines are fixed Windows-1252 texts, not looked up.
std::string OpeningLine(const std::string& name) { return "\xD6" "ffne " + name + "."; }
std::string OpenedLine(const std::string& name) { return name + " ge\xF6" "ffnet."; }

}  // namespace

TFileStreamRecord::TFileStreamRecord(const std::string& path, const std::string& name) : FFileName(name) {
  try {
    FStream = std::make_unique<TFileStream>(path + name, FileMode::OpenReadWrite, /*exclusive=*/true);
  } catch (const std::exception& e) {
    throw Exception(e.what());
  }
}

TFileStreamRecord::~TFileStreamRecord() = default;  // a stream still open closes quietly

void TFileStreamRecord::Close() {
  if (!FStream) return;
  std::unique_ptr<TFileStream> stream = std::move(FStream);
  try {
    stream->Close();
  } catch (const std::exception& e) {
    throw Exception(e.what());
  }
}

TFileCache::TFileCache(std::string path, TInstallLog& log) : FPath(std::move(path)), FLog(log) {}

TFileCache::~TFileCache() noexcept(false) {
  // While another failure unwinds the stack a second one cannot be raised: the files are
  // then closed quietly by the records' destructors.
  if (std::uncaught_exceptions() > 0) return;
  CloseAll();
}

TFileStream& TFileCache::GetStream(const std::string& name) {
  for (const auto& record : FList) {
    if (record->FFileName == name) return *record->FStream;
  }
  // Straight into the step log; these lines never reach the message list.
  FLog.Log(OpeningLine(name));
  auto record = std::make_unique<TFileStreamRecord>(FPath, name);
  FLog.Log(OpenedLine(name));
  FList.push_back(std::move(record));
  return *FList.back()->FStream;
}

void TFileCache::CloseStream(const std::string& name) {
  for (auto it = FList.begin(); it != FList.end(); ++it) {
    if ((*it)->FFileName != name) continue;
    // The record goes even when closing fails: its file is closed either way.
    std::unique_ptr<TFileStreamRecord> record = std::move(*it);
    FList.erase(it);
    record->Close();
    return;
  }
}

void TFileCache::SyncAll() {
  for (const auto& record : FList) {
    try {
      record->FStream->Sync();
    } catch (const std::exception& e) {
      throw Exception(e.what());
    }
  }
}

void TFileCache::CloseAll() {
  // In the order of opening; a failure ends the walk there and the later files stay held.
  while (!FList.empty()) {
    std::unique_ptr<TFileStreamRecord> record = std::move(FList.front());
    FList.erase(FList.begin());
    record->Close();
  }
}

}  // namespace kel
