// What the installer needs of the patch run that drives it, and nothing more. The installer
// knows the run only through these two interfaces: the run's main window implements them
// (its step log "log.txt", its texts, its message list, bar and percentage label, its
// message processing and cancel button, the run's data-file cache and patch file suffix),
// and tests, fuzz targets and benchmarks give a small context of their own.
#pragma once
#include <cstdint>
#include <string>

namespace kel {

class TFileCache;

// The step log: one line per step of the installer and the data-file cache.
class TInstallLog {
 public:
  virtual ~TInstallLog() = default;
  // Appends one line; throws with the platform's message when it cannot be written.
  virtual void Log(const std::string& line) = 0;
};

class TInstallContext : public TInstallLog {
 public:
  // The open game data files of the patching run, opened under the game folder.
  virtual TFileCache& FileCache() = 0;
  // The extension of patch files; the installer's temporary file is "temp." + it.
  virtual std::string FileSuffix() const = 0;
  // The text to show for an English key (from the language file).
  virtual std::string Translate(const std::string& english) const = 0;
  // Appends one line to the message list that the player reads.
  virtual void AddMessage(const std::string& line) = 0;
  // The bar of the current step: a whole percentage; values outside 0 to 100 are ignored.
  virtual void SetProgress(int64_t percent) = 0;
  // The percentage text of the long steps (maps, reindex, height change); empty clears it.
  virtual void SetStepText(const std::string& text) = 0;
  // Processes pending window messages: the window redraws and its cancel button answers.
  virtual void ProcessMessages() = 0;
  // True once the player has cancelled; tested between records.
  virtual bool Cancelled() const = 0;
};

}  // namespace kel
