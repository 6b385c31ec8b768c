// A complete module whose interface identifier differs from the contract's in letter case
// only: it must be rejected.
#include "module_abi.h"

namespace {
const ModuleInfo kInfo = {"aa6f3c60-37d7-11d4-b4bf-d80dbec04c01", "BADI", "wrong interface", "", 0, 0,
                          {'B', 'A', 'D', 'I', '0', '0', '0', '1'}};
}

KEL_MODULE_EXPORT const ModuleInfo* GetPowerArcModuleInfo() { return &kInfo; }
KEL_MODULE_UNUSED_EXPORTS
KEL_MODULE_EXPORT void Decompress(void*, ReadCallback, WriteCallback) {}
