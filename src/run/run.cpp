// The frame of a patch run: configuration defaults, the self-update check, the version
// check, news, banner and version lines, the decision and the set-up of a patching run,
// and the abort procedure that every failure of the run ends in.
#include <cmath>
#include <limits>

#include "installer/file_cache.h"
#include "installer/records.h"
#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/program_folder.h"
#include "run/config.h"
#include "run/crash_report.h"
#include "run/patcher.h"
#include "run/run_state.h"
#include "run/texts.h"
#include "run/utilities.h"

namespace kel {

namespace {

// A name from a server is used only when it holds no drive, separator or ".." component.
bool IsUnsafeServerName(const std::string& name) { return !name.empty() && !IsBareFileName(name); }

// A banner is fetched and saved in the program folder only under the name of a picture, so
// that a server can never make the patcher write a picture over its own files.
bool IsUsableBannerName(const std::string& name) {
  return name.empty() || (!IsUnsafeServerName(name) && ui::PictureKindOf(name) != ui::TPictureKind::Unknown);
}

}  // namespace

void TPatcher::Run() {
  TRunState run;
  // The game folder's names resolve as on the players' Windows for the whole run.
  SetCaseInsensitiveFolder(GameFolder(*Config));
  struct ForgetFolder {
    ~ForgetFolder() { SetCaseInsensitiveFolder(""); }
  } forget_folder;
  try {
    RunDefaults();
    if (CheckPatcherUpdate()) return;
    CheckVersion(run);
    ShowNewsAndVersions(run);
    if (run.Installed == run.ServerVersion) {
      Memo.Add(Translate("Local version is up to date"));
    } else {
      SetUpPatching(run);
      PatchLoop(run);
    }
    EndOfRun(run);
  } catch (const TRunEnded&) {
    return;
  } catch (const std::exception& e) {
    const std::string message = e.what();
    try {
      AbortRun(run, &message, /*close_window=*/false);
    } catch (const TRunEnded&) {
    }
  }
}

void TPatcher::WaitSeconds(int32_t seconds) {
  if (seconds <= 0) return;
  // Multiplied in 64 bits, because 5000000 seconds are 5000000000 ms, which no int32_t holds. That
  // value is then capped at 4294967295, the largest that Sleep's argument can carry here; 5
  // seconds simply give 5000.
  int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (ms > std::numeric_limits<uint32_t>::max()) ms = std::numeric_limits<uint32_t>::max();
  Sleep(static_cast<uint32_t>(ms));
}

// The message goes into Memo first, so that the waiting user sees it and SaveMessageList writes it
// to the file. Control does not come back to the caller: the last step throws.
void TPatcher::AbortRun(TRunState& run, const std::string* message, bool close_window) {
  if (message) Memo.Add(*message);
  WaitSeconds(Config->ReadInteger("SecToWaitAfterPatching"));
  // What the run holds is released whether or not the message list can be saved.
  struct Release {
    TPatcher& self;
    TRunState& run;
    // Runs while TRunEnded or a failed save unwinds the stack. A second exception leaving it would
    // terminate the program, so a failure to close the game files is only reported. The pointer is
    // set to null so that the window's destructor does not delete the cache again.
    ~Release() {
      run.OpenFile.reset();
      run.VersionFile.reset();
      run.Messages.reset();
      run.Hashes.reset();
      if (self.FFileCache) {
        try {
          delete self.FFileCache;
        } catch (const std::exception& e) {
          ShowUnhandledException("closing game files", e.what());
        }
        self.FFileCache = nullptr;
      }
    }
  } release{*this, run};
  SaveMessageList();
  if (close_window) Close();
  throw TRunEnded{};
}

void TPatcher::RunDefaults() {
  // A stored 0 is replaced by 5, so 0 cannot be kept as "no wait". A negative value is left alone,
  // and WaitSeconds returns at once for it.
  if (Config->ReadInteger("SecToWaitAfterPatching") == 0) Config->WriteInteger("SecToWaitAfterPatching", 5);
  if (Config->ReadInteger("DoNotStartClientAfterPatching") == 0) Config->WriteInteger("DoNotStartClientAfterPatching", 0);
  if (Config->ReadInteger("ShowNotAlways") == 0) Config->WriteInteger("ShowNotAlways", 0);
  // With another value the window stays hidden here, until a newer patcher is found or
  // SetUpPatching shows it.
  if (Config->ReadInteger("ShowNotAlways") == 0) Show();
}

// Every std::exception in here is caught, so an unreachable update server does not stop the run.
// True is returned only after the new library has been saved.
bool TPatcher::CheckPatcherUpdate() {
  // The URL is part of the key, and LanguageDefaults builds its row from the same URL, so the two
  // match only while both use the same address.
  Memo.Add(Translate("Searching for patcher updates at " + UpdateServerURL()));
  try {
    HTTP_KEL.RedirectMaximum = 100;
    HTTP_KEL.HandleRedirects = true;
    TMemoryStream version_stream;
    HTTP_KEL.Get(UpdateServerURL() + "patcherversion.kel", version_stream);
    const std::string version_path = ProgramFolder() + "patcherversion.kel";
    version_stream.SaveToFile(version_path);
    TMemIniFile version_file(version_path);
    DeleteFile(version_path);
    // A missing entry reads as 0 and counts as up to date. With kPatcherVersion at 39, a server
    // value of 39 ends the check and 40 starts the download.
    if (version_file.ReadInteger("KEL", "PatcherVersion", 0) <= kPatcherVersion) {
      Memo.Add(Translate("Patcher is up to date"));
    } else {
      Show();
      Memo.Add(Translate("New version of this patcher is loading"));
      // The new library is only saved: nothing here loads it, and putting it in place is
      // left to the host.
      TMemoryStream library;
      HTTP_KEL.Get(UpdateServerURL() + "mervol_new.dll", library);
      library.SaveToFile(ProgramFolder() + "mervol_new.dll");
      Memo.Add(Translate("New version loaded successfully"));
      Memo.Add("");
      Memo.Add(Translate("Please restart patcher"));
      Sleep(2000);
      return true;
    }
  } catch (const std::exception&) {
    Memo.Add(Translate("Could not reach updateserver, going on"));
  }
  Memo.Add("");
  return false;
}

// Has no handler of its own: without the version file no run is possible, so a failure goes up to
// Run and ends in AbortRun.
void TPatcher::CheckVersion(TRunState& run) {
  Memo.Add(Translate("Connecting to the server"));
  HTTP.RedirectMaximum = 100;
  HTTP.HandleRedirects = true;
  HTTP.AllowCookies = true;
  HTTP.Request.ContentRangeStart = 0;
  HTTP.ASCIIFilter = false;
  // HTTPWork adds this offset to both the done and the total count, so a value left from a resumed
  // download would falsify the progress shown.
  FResumeOffset = 0;
  TMemoryStream stream;
  HTTP.Get(Config->ReadString("Servername") + "version.kel", stream);
  Memo.Add(Translate("Checking version"));
  const std::string path = ProgramFolder() + "version.kel";
  stream.SaveToFile(path);
  run.VersionFile = std::make_unique<TMemIniFile>(path);
  // The reader keeps the values in memory, so the copy on disk is needed only for loading.
  DeleteFile(path);
}

void TPatcher::ShowNewsAndVersions(TRunState& run) {
  const TMemIniFile& version_file = *run.VersionFile;
  kel::FileSuffix = version_file.ReadString("KEL", "FileSuffix", "kel");
  if (IsUnsafeServerName(kel::FileSuffix)) kel::FileSuffix = "kel";

  std::string news = version_file.ReadString("KEL", "Shardinfo", "");
  if (!news.empty()) {
    MemoShardinfo.Clear();
    std::vector<std::string> lines;
    MemoShardinfo.SetLines(SplitString(news, "\\n", lines));
  } else {
    MemoShardinfo.Add(Translate("No News existing"));
  }

  std::string banner = version_file.ReadString("KEL", "Banner", "");
  if (banner != Config->ReadString("Banner") && IsUsableBannerName(banner)) {
    Config->WriteString("Banner", banner);
    if (!banner.empty()) {
      HTTP.Request.ContentRangeStart = 0;
      TMemoryStream picture;
      HTTP.Get(Config->ReadString("Servername") + PercentEncodePathSegment(banner), picture);
      picture.SaveToFile(ProgramFolder() + banner);
      try {
        Banner.LoadFromFile(ProgramFolder() + banner);
      } catch (const ui::EPictureNotShown& e) {
        Memo.Add(e.Message());  // the picture shown stays, and the run goes on
      }
    }
  }

  run.Auth = version_file.ReadInteger("KEL", "Auth", 0);
  Memo.Add(Translate("Local version") + ":" + Config->ReadString("Versionname"));
  Memo.Add(Translate("Server version") + ":" + version_file.ReadString("KEL", "Versionname", ""));
  run.Installed = Config->ReadInteger("Version");
  run.ServerVersion = version_file.ReadInteger("KEL", "Version", 0);
  Memo.Add("");
  if (version_file.ReadInteger("KEL", "ShowPatcherOnlyForPatches", 0) > 0) Config->WriteInteger("ShowNotAlways", 1);
}

namespace {

// Fetches a server INI file through a transient copy in the "patches" folder.
std::unique_ptr<TMemIniFile> FetchServerIni(TIdHTTP& http, const std::string& name) {
  const std::string path = ProgramFolder() + "patches/" + name;
  if (FileExists(path)) DeleteFile(path);
  {
    TFileStream file(path, FileMode::Create);
    http.Get(Config->ReadString("Servername") + name, file);
    // Closed before the reader below opens the same path.
    file.Close();
  }
  auto reader = std::make_unique<TMemIniFile>(path);
  DeleteFile(path);
  return reader;
}

}  // namespace

void TPatcher::SetUpPatching(TRunState& run) {
  const std::string log = ProgramFolder() + "log.txt";
  if (FileExists(log)) DeleteFile(log);
  Show();
  Memo.Add(std::to_string(static_cast<int64_t>(run.ServerVersion) - run.Installed) + " " + Translate("new patches"));
  // Nothing may be written below a game folder that was never chosen (the current folder).
  const std::string game_folder = GameFolder(*Config);
  if (game_folder.empty()) throw Exception(kNoGameFolderMessage);
  FFileCache = new TFileCache(game_folder, *this);
  // A reindex that an earlier run could not finish is completed or undone first; a family
  // that cannot be finished is reported and stops nothing else.
  for (const std::string& line : RecoverReindexes(*this)) Memo.Add(line);
  if (run.VersionFile->ReadInteger("KEL", "PatchMessages", 0) > 0) run.Messages = FetchServerIni(HTTP, "messages.ini");
  if (run.VersionFile->ReadInteger("KEL", "Hashes", 0) > 0) run.Hashes = FetchServerIni(HTTP, "hashes.ini");
}

}  // namespace kel
