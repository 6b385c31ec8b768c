// A module whose data is the plain bytes XOR 0x5A. It reads in odd pieces and writes in
// pieces of 100 bytes, and stops at the first write that fails; what it saw is exported
// for the tests.
#include <algorithm>
#include <atomic>
#include <string>

#include "module_abi.h"

namespace {

const ModuleInfo kInfo = {KEL_MODULE_IID, "XORT", "XOR 0x5A test module", "Level\0Fast\0", 1, 2,
                          {'X', 'O', 'R', 'T', '0', '0', '0', '1'}};

std::atomic<int> g_calls{0};
std::atomic<int> g_returns{0};
std::atomic<int> g_failed_writes{0};
std::atomic<long> g_written{0};

}  // namespace

KEL_MODULE_EXPORT const ModuleInfo* GetPowerArcModuleInfo() { return &kInfo; }
KEL_MODULE_UNUSED_EXPORTS

KEL_MODULE_EXPORT void Decompress(void* data, ReadCallback read, WriteCallback write) {
  ++g_calls;
  std::string pending;
  char in[333];
  bool failed = false;
  for (;;) {
    const int32_t n = read(data, in, sizeof in);
    for (int32_t i = 0; i < n; ++i) pending.push_back(static_cast<char>(in[i] ^ 0x5A));
    const bool last = n <= 0;
    size_t start = 0;
    while (!failed && (pending.size() - start >= 100 || (last && start < pending.size()))) {
      const int32_t piece = static_cast<int32_t>(std::min<size_t>(100, pending.size() - start));
      if (write(data, pending.data() + start, piece) == -1) {
        ++g_failed_writes;
        failed = true;
      } else {
        g_written += piece;
      }
      start += static_cast<size_t>(piece);
    }
    pending.erase(0, start);
    if (failed || last) break;
  }
  ++g_returns;
}

KEL_MODULE_EXPORT int XorDecompressCalls() { return g_calls; }
KEL_MODULE_EXPORT int XorReturns() { return g_returns; }
KEL_MODULE_EXPORT int XorFailedWrites() { return g_failed_writes; }
KEL_MODULE_EXPORT long XorWritten() { return g_written; }
KEL_MODULE_EXPORT void XorReset() {
  g_calls = 0;
  g_returns = 0;
  g_failed_writes = 0;
  g_written = 0;
}
