// The FLTK backend: the real windows that a player sees. A form gets its window when it is
// first shown; texts are converted between Windows-1252 and UTF-8 at the widget boundary.
// Showing a window or the folder dialog throws Exception when no display can be opened.
#pragma once
#include <memory>

#include "platform/ui/components.h"

namespace kel::ui {

std::unique_ptr<Backend> MakeFltkBackend();

}  // namespace kel::ui
