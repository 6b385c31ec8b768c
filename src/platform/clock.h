// The millisecond tick count and the pauses of the run.
#pragma once
#include <cstdint>
#include <functional>

namespace kel {

uint32_t GetTickCount();
void Sleep(uint32_t milliseconds);
// Tests replace pauses and ticks (to record the waits of a run instead of waiting).
void SetSleepHookForTests(std::function<void(uint32_t)> hook);
void SetTickHookForTests(std::function<uint32_t()> hook);

}  // namespace kel
