/*
 * Supplies the window's texts and writes the two logs. LanguageDefaults gives the pairs that
 * FormCreate stores in the language file, and Translate later looks the English keys up there. Log
 * lines pass from WriteLog through the window, if there is one, to AppendLineToFile, which opens
 * and closes the file for each line, while SaveMessageList writes the whole message list in one
 * go.
 */
#include "run/texts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/exception.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/program_folder.h"
#include "run/patcher.h"

namespace kel {

std::string UpdateServerURL() {
  const char* env = std::getenv("KELPATCHER_UPDATE_URL");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return KELPATCHER_UPDATE_URL_DEFAULT;
}

// Umlauts are Windows-1252 bytes; literals are split after each escape so that a following
// letter is not read as a further hex digit.
std::vector<TLanguageDefault> LanguageDefaults() {
  // The English side is a lookup key and must match the text given to Translate character for
  // character. If only one of them is changed, Translate finds no entry and shows the English
  // text. The German texts for "Jumping to" and "CommandTag" end in a colon and a space, so that a
  // number can follow directly, as in "CommandTag: 6".
  return {
      {"Starting client", "Starte Client"},
      {"Creating tempfile", "Erstelle Tempfile"},
      {"Not enough free disk memory", "Nicht genug Festplattenspeicher vorhanden"},
      {"Decompressing patch", "Entpacke Patch"},
      {"Start decompressing", "Beginne entpacken"},
      {"Decompressing finished", "Entpacken beendet"},
      {"Starting patch", "Beginne Patch"},
      {"Installing patch", "Installiere Patch"},
      {"Next index", "N\xE4" "chster Index"},
      {"Creating memorystream", "Erstelle MemoryStream"},
      {"Saving memoryStream to", "Speichere MemoryStream nach"},
      {"Index done", "Index fertig"},
      {"Patching", "Patche"},
      {"Done", "Fertig"},
      {"Preparing reindex", "Bereite Reindizieren vor"},
      {"Start reindication", "Starte Reindizierungsvorgang"},
      {"Reindexing of", "Reinidizieren von"},
      {"Patch installed", "Patch installiert"},
      {"Deleting tempfile", "L\xF6" "sche Tempfile"},
      {"Patch done", "Patch fertig"},
      {"Searching for patcher updates at " + UpdateServerURL(), "Suche nach Patcherupdates von " + UpdateServerURL()},
      {"New version of this patcher is loading", "Neue Patcherversion wird geladen"},
      {"New version loaded successfully", "Neue Patcherversion erfolgreich geladen"},
      {"Please restart patcher", "Bitte Patcher neu starten"},
      {"Patcher is up to date", "Patcherversion ist aktuell"},
      {"Could not reach updateserver, going on",
       "Server f\xFC" "r Patcherupdates momentan nicht erreichbar, weiter mit Patch."},
      {"Connecting to the server", "Verbindung zum Server wird aufgebaut"},
      {"Checking version", "\xDC" "berpr\xFC" "fe version"},
      {"No News existing", "Keine Infos/News vorhanden"},
      {"Local version is up to date", "Lokale Version ist aktuell"},
      {"new patches", "neue Patches"},
      {"No message", "keine Nachricht"},
      {"Wrong login or password", "Falscher Login oder Falsches Passwort"},
      {"Please type in your username", "Gebt euren Username ein"},
      {"Please type in your password", "Gebt eurer Passwort ein"},
      {"Loading patch", "Lade Patch"},
      {"Opening existing patch, please wait", "\xD6" "ffne vorhandenen Patch, bitte warten"},
      {"Patch loaded", "Patch geladen"},
      {"Loading", "Lade"},
      {"Choose your UO directory", "W\xE4" "hle dein UO-Verzeichnis"},
      {"Local version", "Lokale Version"},
      {"Server version", "Server Version"},
      {"Cancel", "Abbrechen"},
      {"Patcherversion", "Patcherversion"},
      {"Patch interrupted", "Patch unterbrochen"},
      {"Current patch", "Momentaner Patch"},
      {"Whole patching", "Gesamter Patchvorgang"},
      {"Jumping to", "Springe zu Patch: "},
      {"CommandTag", "CommandTag: "},
  };
}

// Opened, appended and closed for every line, so the log holds every step up to a failure.
void AppendLineToFile(const std::string& path, const std::string& line) {
  // O_APPEND puts each write at the current end of the file, and O_CREAT makes the file when it is
  // missing, so no caller has to create the log first.
  int fd = open(NativePath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw EInOutError(IoErrorMessage(errno));
  std::string bytes = line + "\r\n";
  size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from the count reached. An
  // interruption by a signal is no failure and the call is repeated.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved before close, which may change errno. A write of 0 bytes sets no errno,
      // so it is reported as a full disk; without that case the loop would never end.
      int error = n < 0 ? errno : ENOSPC;
      close(fd);
      throw EInOutError(IoErrorMessage(error));
    }
    done += static_cast<size_t>(n);
  }
  // Some write errors show up only when the file is closed, so this result is checked too. The
  // descriptor is not closed again after a failure.
  if (close(fd) != 0) throw EInOutError(IoErrorMessage(errno));
}

void WriteLog(const std::string& line) {
  // Both branches end in the same file; the second serves callers that log while no window exists.
  if (Patcher) {
    Patcher->AppendLogLine(line);
  } else {
    AppendLineToFile(ProgramFolder() + "log.txt", line);
  }
}

std::string TPatcher::Translate(const std::string& english) const {
  if (!FLanguageFile) return "";
  return FLanguageFile->ReadString("Language", english, english);
}

void TPatcher::AppendLogLine(const std::string& line) { AppendLineToFile(ProgramFolder() + "log.txt", line); }

// AbortRun calls this while its release object is alive, so an exception from here still frees
// what the run holds. The text is taken from Memo at the time of the call, and lines added later
// are not in the file.
void TPatcher::SaveMessageList() {
  // A file that cannot be created fails with "Cannot create file <path>"; a failed write with
  // the platform's message.
  TFileStream file(ProgramFolder() + "patcher.log", FileMode::Create);
  std::string text = Memo.Text();
  file.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  file.Close();
}

}  // namespace kel
