// Starting the game client: the program runs with its folder as working folder, without a
// shell, and the patcher does not wait for it. A file that is not executable is handed to
// the desktop's opener (xdg-open). Failures are not reported.
#pragma once
#include <string>

namespace kel {

void ShellOpen(const std::string& file, const std::string& working_folder);

}  // namespace kel
