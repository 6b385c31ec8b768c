/*
 * Supplies a millisecond tick count from the monotonic clock and a pause built on nanosleep, each
 * replaceable by a hook. Both calls copy their hook under hook_mutex and run the copy after the
 * lock is released, so a hook may itself install or clear hooks without deadlocking.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <mutex>

namespace kel {

namespace {

std::mutex hook_mutex;
std::function<void(uint32_t)> sleep_hook;
std::function<uint32_t()> tick_hook;

}  // namespace

uint32_t GetTickCount() {
  std::function<uint32_t()> hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook = tick_hook;
  }
  if (hook) return hook();
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps like the Windows tick count
}

void Sleep(uint32_t milliseconds) {
  std::function<void(uint32_t)> hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook = sleep_hook;
  }
  if (hook) {
    hook(milliseconds);
    return;
  }
  struct timespec rest;
  rest.tv_sec = milliseconds / 1000;
  rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // nanosleep writes the unslept remainder back into rest, so a signal resumes the pause instead
  // of restarting it.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void SetSleepHookForTests(std::function<void(uint32_t)> hook) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  sleep_hook = std::move(hook);
}

void SetTickHookForTests(std::function<uint32_t()> hook) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  tick_hook = std::move(hook);
}

}  // namespace kel
