// The application's display of an exception that no handler of the run took (a failure
// while the main window is created, or in a window event handler): it is written to
// standard error and appended to "bugreport.txt" in the program folder, and the run goes on.
#pragma once
#include <string>

namespace kel {

void ShowUnhandledException(const std::string& where, const std::string& message);

}  // namespace kel
