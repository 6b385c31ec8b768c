// The message of the exception that an action raises, for comparing failures in tests.
#pragma once
#include <functional>
#include <string>

#include "platform/exception.h"

namespace kel::test {

inline std::string ThrowMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing thrown)";
}

}  // namespace kel::test
