// The end of a run: the wait, the server's popup text, "login.cfg" and the client start.
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/program_folder.h"
#include "platform/shell.h"
#include "run/config.h"
#include "run/dialogs.h"
#include "run/patcher.h"
#include "run/run_state.h"
#include "run/utilities.h"

namespace kel {

namespace {

bool ClientIsStarted() { return Config->ReadInteger("DoNotStartClientAfterPatching") != 1; }

// Neither "login.cfg" nor the client may come from a game folder that was never chosen
// (the current folder): the run ends before its wait with the line that says so.
std::string RequireGameFolder() {
  const std::string game = GameFolder(*Config);
  if (game.empty()) throw Exception(kNoGameFolderMessage);
  return game;
}

}  // namespace

void TPatcher::EndOfRun(TRunState& run) {
  if (ClientIsStarted()) RequireGameFolder();
  WaitSeconds(Config->ReadInteger("SecToWaitAfterPatching"));
  Hide();
  if (run.VersionFile->ReadInteger("KEL", "Popup", 0) > 0) {
    const std::string copy = ProgramFolder() + "popup.txt";
    if (FileExists(copy)) DeleteFile(copy);
    {
      TFileStream file(copy, FileMode::Create);
      HTTP.Request.ContentRangeStart = 0;
      HTTP.Get(Config->ReadString("Servername") + "popup.txt", file);
      file.Close();
    }
    std::vector<std::string> lines = TextLines(ReadWholeFile(copy));
    DeleteFile(copy);
    TMessageForm popup;
    popup.SetLines(lines);
    popup.ShowModal();
  }
  run.VersionFile.reset();
  StartClient();
}

void TPatcher::StartClient() {
  if (!ClientIsStarted()) {
    SaveMessageList();
    Close();
    return;
  }
  const std::string game = RequireGameFolder();
  Memo.Add(Translate("Starting client"));
  FLanguageFile.reset();
  SaveMessageList();

  const std::string login = game + "login.cfg";
  if (FileExists(login)) DeleteFile(login);
  {
    TFileStream file(login, FileMode::Create);
    std::string line = Config->ReadString("LoginString") + "\r\n";
    file.WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
    file.Close();
  }

  const std::string client = game + Config->ReadString("Client");
  size_t last = client.find_last_of("\\/:");
  const std::string folder = last == std::string::npos ? std::string() : client.substr(0, last + 1);
  ShellOpen(client, folder);
}

}  // namespace kel
