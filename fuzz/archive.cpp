// Fuzzes the patch archive reader: any archive is read back or refused with an exception,
// never a crash, a hang or a read out of bounds.
#include <cstdint>
#include <vector>

#include "installer/power_arc.h"
#include "platform/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (kel::RegisterBuiltinModule(), true);
  (void)initialised;
  kel::TMemoryStream source;
  source.Write(data, static_cast<int64_t>(size));
  source.SetPosition(0);
  try {
    kel::TPowerArcDecompressStream reader(source);
    std::vector<uint8_t> buffer(4096);
    int64_t total = 0;
    for (;;) {
      int64_t n = reader.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
      if (n <= 0) break;
      total += n;
      if (total > (64 << 20)) break;  // a bomb is not a fault of the reader
    }
  } catch (const kel::Exception&) {
  }
  return 0;
}
