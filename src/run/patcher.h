// The main window of the patcher and the patch run that it drives. One TPatcher exists per
// call of the entry, in the global Patcher; the installer and the logs reach it there.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "installer/install_context.h"
#include "platform/http.h"
#include "platform/ini_file.h"
#include "platform/ui/components.h"

namespace kel {

class TFileCache;
class TPatchThread;
class TFileStream;
struct TRunState;

// The extension of patch files and of the installer's temporary file ("kel" by default).
extern std::string FileSuffix;

// The main window is the installer's context: its step log, texts, message list, bar,
// percentage label, message processing and cancel button, and the run's data-file cache.
class TPatcher : public ui::TForm, public TInstallContext {
 public:
  // Builds the window from its layout (hidden) and runs FormCreate.
  TPatcher();
  ~TPatcher() override;

  // Components, in the order of the form description.
  ui::TGauge Balken;
  ui::TGauge BalkenGesamt;
  TIdHTTP HTTP;
  ui::TMemo Memo;
  ui::TLabel Menge;
  ui::TLabel Geschw;
  ui::TButton btnCancel;
  TIdHTTP HTTP_KEL;
  ui::TImage Banner;
  ui::TMemo MemoShardinfo;
  ui::TLabel Version;
  TIdCookieManager CookieMan;

  // Event handlers.
  void HTTPWork(TWorkMode mode, int64_t work_count);
  void HTTPWorkEnd(TWorkMode mode);
  void HTTPWorkBegin(TWorkMode mode, int64_t work_count_max);
  void btnCancelClick();
  void HTTP_KELWork(TWorkMode mode, int64_t work_count);
  void HTTP_KELWorkBegin(TWorkMode mode, int64_t work_count_max);
  void HTTP_KELWorkEnd(TWorkMode mode);
  void CookieManNewCookie(const std::string& cookie_text, bool& accept);
  void FormCreate();

  // The whole patch run; handles every failure of the run itself.
  void Run();
  // The text to show for an English key: its value in "language.ini", the key itself when
  // missing, the empty text once the language file has been closed.
  std::string Translate(const std::string& english) const override;
  // Appends one line to "log.txt" in the program folder.
  void AppendLogLine(const std::string& line);
  // Writes the lines of Memo to "patcher.log" in the program folder ("Cannot create file %s").
  void SaveMessageList();
  void StartClient();
  std::string AskInput(const std::string& caption, const std::string& prompt, const std::string& default_answer,
                       bool password);
  void ShowInputForm(const std::string& caption, const std::string& prompt, bool password, std::string& answer);
  // Installs one patch file (see the installer); a jump command of the patch sets
  // FCurrentPatch.
  void InstallPatch(TFileStream& patch_file);
  std::string GetFileTypeName(uint8_t file_id) const;

  // The installer's context.
  void Log(const std::string& line) override { AppendLogLine(line); }
  TFileCache& FileCache() override;
  std::string FileSuffix() const override;
  void AddMessage(const std::string& line) override { Memo.Add(line); }
  void SetProgress(int64_t percent) override { Balken.SetPercent(percent); }
  void SetStepText(const std::string& text) override { Geschw.SetCaption(text); }
  void ProcessMessages() override { ui::Application().ProcessMessages(); }
  bool Cancelled() const override { return FCancelled; }

  // Fields that the installer and the transfer events share.
  std::string FSessionId;
  bool FCancelled = false;
  std::string FProgName;
  std::unique_ptr<TIniFile> FLanguageFile;
  int32_t FLastWorkCount = 0;
  uint32_t FLastTick = 0;
  int32_t FResumeOffset = 0;
  TPatchThread* FPatchThread = nullptr;
  TFileCache* FFileCache = nullptr;
  int32_t FCurrentPatch = 0;

 private:
  // Phases of Run; each throws on a failure, which the run's handler takes.
  void RunDefaults();
  bool CheckPatcherUpdate();  // true when a newer patcher was fetched: the run ends
  void CheckVersion(TRunState& run);
  void ShowNewsAndVersions(TRunState& run);
  void SetUpPatching(TRunState& run);
  void PatchLoop(TRunState& run);
  void Login(TRunState& run);
  void DownloadPatch(TRunState& run, int32_t number);
  void EndOfRun(TRunState& run);
  // The abort procedure; message is the caught exception's text or nullptr.
  void AbortRun(TRunState& run, const std::string* message, bool close_window);
  void WaitSeconds(int32_t seconds);
};

extern TPatcher* Patcher;

}  // namespace kel
