// Fuzzes the reader of the server's INI files (version.kel, messages.ini, hashes.ini).
#include <cstdint>
#include <string>

#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kel::TMemIniFile ini = kel::TMemIniFile::FromText(std::string(reinterpret_cast<const char*>(data), size));
  for (const char* key : {"Version", "FileSuffix", "Auth", "Shardinfo", "1", ""}) {
    (void)ini.ReadString("KEL", key, "default");
    (void)ini.ReadInteger("KEL", key, -7);
    (void)ini.ReadString("Patch", key, "");
  }
  return 0;
}
