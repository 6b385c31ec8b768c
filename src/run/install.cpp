// The hand-over of one patch to the installer: the window is the installation's context.
#include <memory>
#include <optional>

#include "installer/file_cache.h"
#include "installer/patch_thread.h"
#include "platform/exception.h"
#include "run/patcher.h"

namespace kel {

void TPatcher::InstallPatch(TFileStream& patch_file) {
  TPatchThread worker(*this, patch_file);
  FPatchThread = &worker;
  struct Release {
    TPatchThread*& field;
    ~Release() { field = nullptr; }
  } release{FPatchThread};
  if (std::optional<int32_t> target = worker.Execute()) FCurrentPatch = *target;
}

std::string TPatcher::GetFileTypeName(uint8_t file_id) const { return FileTypeName(file_id); }

TFileCache& TPatcher::FileCache() {
  if (!FFileCache) throw Exception("No data-file cache for the patch records");
  return *FFileCache;
}

std::string TPatcher::FileSuffix() const { return kel::FileSuffix; }

}  // namespace kel
