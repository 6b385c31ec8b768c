// The FLTK backend: the real windows that a player sees.
#pragma once
#include <memory>

#include "platform/ui/components.h"

namespace kel::ui {

std::unique_ptr<Backend> MakeFltkBackend();

}  // namespace kel::ui
