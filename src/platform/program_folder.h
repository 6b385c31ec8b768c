// The program folder: the folder of the running host executable, with a trailing "/".
// All of the patcher's own files are named relative to it.
#pragma once
#include <string>

namespace kel {

std::string ProgramFolder();
// Tests run the patcher in a temporary program folder; an empty text restores the real one.
void SetProgramFolderForTests(const std::string& folder);

}  // namespace kel
