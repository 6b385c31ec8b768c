// The compression module library contract as a module maker sees it: the record handed to
// the patcher, the two callbacks it passes to "Decompress", and the exports. The test
// modules spell it out themselves, as a library from outside would; they use nothing of
// the patcher.
#pragma once
#include <cstdint>

#define KEL_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

struct ModuleInfo {
  const char* InterfaceId;
  const char* ModuleName;
  const char* Description;
  const char* OptionNames;
  int32_t Reserved1;
  int32_t Reserved2;
  char Signature[8];
};

using ReadCallback = int32_t (*)(void* data, void* buffer, int32_t count);
using WriteCallback = int32_t (*)(void* data, const void* buffer, int32_t count);

#define KEL_MODULE_IID "AA6F3C60-37D7-11D4-B4BF-D80DBEC04C01"

// The three exports that must be present but are never called.
#define KEL_MODULE_UNUSED_EXPORTS                        \
  KEL_MODULE_EXPORT int32_t SetOptions() { return 0; }   \
  KEL_MODULE_EXPORT int32_t Compress() { return 0; }     \
  KEL_MODULE_EXPORT int32_t CompressMem() { return 0; }
