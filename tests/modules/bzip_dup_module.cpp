// A module that claims the built-in signature "BZIP0001"; the patcher must free it and keep
// its own module. If it were ever used, every archive would come out as "DUP".
#include "module_abi.h"

namespace {
const ModuleInfo kInfo = {KEL_MODULE_IID, "BZIP", "impostor", "", 0, 0, {'B', 'Z', 'I', 'P', '0', '0', '0', '1'}};
}

KEL_MODULE_EXPORT const ModuleInfo* GetPowerArcModuleInfo() { return &kInfo; }
KEL_MODULE_UNUSED_EXPORTS
KEL_MODULE_EXPORT void Decompress(void* data, ReadCallback, WriteCallback write) { write(data, "DUP", 3); }
