// A module with the right interface identifier that lacks "CompressMem": it must be rejected.
#include "module_abi.h"

namespace {
const ModuleInfo kInfo = {KEL_MODULE_IID, "MISS", "no CompressMem", "", 0, 0, {'M', 'I', 'S', 'S', '0', '0', '0', '1'}};
}

KEL_MODULE_EXPORT const ModuleInfo* GetPowerArcModuleInfo() { return &kInfo; }
KEL_MODULE_EXPORT int32_t SetOptions() { return 0; }
KEL_MODULE_EXPORT int32_t Compress() { return 0; }
KEL_MODULE_EXPORT void Decompress(void*, ReadCallback, WriteCallback) {}
