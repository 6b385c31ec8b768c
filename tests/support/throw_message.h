// The message of the exception that an action raises, for comparing failures in tests.
#pragma once
#include <functional>
#include <string>

#include "platform/exception.h"

namespace kel::test {

constexpr const char* kNothingThrown = "(nothing thrown)";

// The message of an exception of class E (or one derived from it).
template <class E>
std::string ThrownMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return e.Message();
  }
  return kNothingThrown;
}

inline std::string ThrowMessage(const std::function<void()>& action) { return ThrownMessage<Exception>(action); }

}  // namespace kel::test
