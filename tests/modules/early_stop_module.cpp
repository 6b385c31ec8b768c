// A module that passes its data through unchanged but gives up half way: it writes the
// first half and then fails with an exception, which the patcher must drop. The reader
// sees only an early end of the data.
#include <stdexcept>
#include <string>

#include "module_abi.h"

namespace {
const ModuleInfo kInfo = {KEL_MODULE_IID, "STOP", "stops half way", "", 0, 0, {'S', 'T', 'O', 'P', '0', '0', '0', '1'}};
}

KEL_MODULE_EXPORT const ModuleInfo* GetPowerArcModuleInfo() { return &kInfo; }
KEL_MODULE_UNUSED_EXPORTS

KEL_MODULE_EXPORT void Decompress(void* data, ReadCallback read, WriteCallback write) {
  std::string all;
  char in[4096];
  for (int32_t n; (n = read(data, in, sizeof in)) > 0;) all.append(in, static_cast<size_t>(n));
  const size_t half = all.size() / 2;
  if (half > 0 && write(data, all.data(), static_cast<int32_t>(half)) == -1) return;
  throw std::runtime_error("module failure");
}
