// The whole-file record: writes one file of the game folder anew from the payload. Names
// that could lead out of the game folder are skipped with their payload; a payload cut
// short is found before the old file is touched.
#include <cstring>
#include <memory>
#include <vector>

#include "installer/file_cache.h"
#include "installer/record_io.h"
#include "installer/records.h"
#include "platform/exception.h"
#include "platform/file_stream.h"
#include "platform/files.h"

namespace kel {

namespace {

constexpr int64_t kNameFieldSize = 30;

std::string ReadNameField(TStream& patch) {
  char field[kNameFieldSize];
  ReadPayload(patch, field, kNameFieldSize, "file name");
  const void* nul = std::memchr(field, 0, kNameFieldSize);
  const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : kNameFieldSize;
  return std::string(field, length);
}

// The empty name stays in: it names the game folder itself, whose creation fails.
bool StaysInsideGameFolder(const std::string& name) { return name.empty() || IsRelativeNameInside(name); }

// A file that another handle holds without sharing can be neither deleted nor replaced.
// POSIX would unlink it regardless of the advisory lock, so the lock is asked for first.
void RequireNotHeldElsewhere(const std::string& path) {
  if (!FileExists(path)) return;
  try {
    TFileStream probe(path, FileMode::OpenRead, true);
  } catch (const Exception&) {
    throw Exception("Cannot create file " + path);
  }
}

}  // namespace

void ApplyWholeFile(TInstallContext& context, const TPatchRecord& record, TStream& patch) {
  const std::string name = ReadNameField(patch);
  const std::string what = "file " + name;
  if (!StaysInsideGameFolder(name)) {
    SkipPayload(patch, record.Length, what);
    return;
  }
  RequirePayload(patch, record.Length, what);

  TFileCache& cache = context.FileCache();
  cache.CloseStream(name);
  const std::string path = cache.Path() + name;
  RequireNotHeldElsewhere(path);
  if (name.empty() || DirectoryExists(path)) throw Exception("Cannot create file " + path);

  // The new content goes to a file beside the old one, which it replaces in one rename once
  // it is complete and on the disk: a full disk or a kill never leaves a truncated file.
  const std::string part = path + ".kelnew";
  std::unique_ptr<TFileStream> file;
  try {
    file = std::make_unique<TFileStream>(part, FileMode::Create, true);
  } catch (const Exception&) {
    throw Exception("Cannot create file " + path);
  }
  try {
    // A launcher script replaced by a patch must still start.
    if (!CopyPermissions(path, part)) throw Exception("Cannot create file " + path);
    std::vector<uint8_t> content(record.Length > 0 ? static_cast<size_t>(record.Length) : 0);
    context.Log(context.Translate("Creating memorystream"));
    ReadPayload(patch, content.data(), record.Length, what);
    context.Log(context.Translate("Saving memoryStream to") + " " + name);
    if (!content.empty()) file->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    file->Sync();
    file->Close();
    file.reset();
    if (!RenameFile(part, path)) throw Exception("Cannot create file " + path);
  } catch (...) {
    file.reset();
    DeleteFile(part);
    throw;
  }
  context.Log(context.Translate("Index done"));
}

}  // namespace kel
