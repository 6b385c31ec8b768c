// The texts of the window and the logs: the built-in English keys with their German
// defaults that are written into "language.ini", the step log "log.txt" and the saving of
// the message list as "patcher.log".
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace kel {

// The patcher's own version number, shown in the window and compared with the update server's.
constexpr int kPatcherVersion = 39;

// The update server's base URL, ending in "/": KELPATCHER_UPDATE_URL when set, else the built-in value.
std::string UpdateServerURL();

struct TLanguageDefault {
  std::string English;
  std::string German;  // Windows-1252
};
// The 49 pairs, in the order in which they are written into "language.ini". Row 21 is
// made from the update server's URL at each call.
std::vector<TLanguageDefault> LanguageDefaults();

// Appends one line (with CR LF) to "log.txt" in the program folder through the window in
// the global Patcher; throws EInOutError with the platform's message.
void WriteLog(const std::string& line);
// The same without a window: opens, appends and closes the file.
void AppendLineToFile(const std::string& path, const std::string& line);

}  // namespace kel
