// The FLTK backend: the real windows that a player sees. A form gets its window when it is
// first shown; texts are converted between Windows-1252 and UTF-8 at the widget boundary.
// Showing a form puts its window on the screen, drawn, before it returns, without handling
// any event: a run that blocks its thread right after still shows its window to the player.
// A label sized to its text is drawn in a smaller font where its text would otherwise run
// past the window's right edge, but not smaller than the window's other texts.
// Showing a window or the folder dialog throws Exception when no display can be opened.
#pragma once
#include <memory>

#include "platform/ui/components.h"

namespace kel::ui {

std::unique_ptr<Backend> MakeFltkBackend();

}  // namespace kel::ui
