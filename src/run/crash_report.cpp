#include "run/crash_report.h"

#include <cstdio>

#include "platform/program_folder.h"
#include "run/texts.h"

namespace kel {

void ShowUnhandledException(const std::string& where, const std::string& message) {
  std::fprintf(stderr, "kelpatcher: %s: %s\n", where.c_str(), message.c_str());
  try {
    AppendLineToFile(ProgramFolder() + "bugreport.txt", where + ": " + message);
  } catch (...) {
    // Nothing more can be done about a report that cannot be written.
  }
}

}  // namespace kel
