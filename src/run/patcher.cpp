#include "run/patcher.h"

#include "forms/layouts.h"
#include "installer/file_cache.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/program_folder.h"
#include "run/config.h"
#include "run/crash_report.h"
#include "run/texts.h"

namespace kel {

TPatcher* Patcher = nullptr;
std::string FileSuffix;

TPatcher::TPatcher()
    : ui::TForm("Patcher", "KeL Patcher", forms::kPatcherBounds, /*client_size=*/true),
      Balken(*this, "Balken", forms::kBalkenBounds),
      BalkenGesamt(*this, "BalkenGesamt", forms::kBalkenGesamtBounds),
      Memo(*this, "Memo", forms::kMemoBounds),
      Menge(*this, "Menge", forms::kMengeBounds),
      Geschw(*this, "Geschw", forms::kGeschwBounds),
      btnCancel(*this, "btnCancel", forms::kCancelBounds),
      Banner(*this, "Banner", forms::kBannerBounds),
      MemoShardinfo(*this, "MemoShardinfo", forms::kMemoShardinfoBounds),
      Version(*this, "Version", forms::kVersionBounds) {
  ShowHint = true;
  Icon = &forms::WindowIcon();

  MemoShardinfo.Enabled = false;
  MemoShardinfo.ReadOnly = true;
  MemoShardinfo.Color = ui::clBtnFace;
  MemoShardinfo.TabOrder = 2;
  Memo.ReadOnly = true;
  Memo.VerticalScrollBar = true;
  Memo.Color = ui::clWindow;
  Memo.TabOrder = 0;
  btnCancel.TabOrder = 1;
  // Holds until FormCreate sets the translated caption. Translate would give the empty text here,
  // because the language file is not open yet.
  btnCancel.SetCaption("Abbrechen");
  btnCancel.OnClick = [this] { btnCancelClick(); };
  for (ui::TLabel* label : {&Geschw, &Menge, &Version}) label->FontHeight = forms::kLabelFontHeight;
  try {
    Banner.SetPicture(ui::DecodeJpeg(forms::DefaultBannerJpeg(), forms::DefaultBannerJpegSize()));
  } catch (const Exception& e) {
    ShowUnhandledException("default banner", e.Message());
  }

  HTTP.CookieManager = &CookieMan;
  HTTP.OnWorkBegin = [this](TWorkMode mode, int64_t max) { HTTPWorkBegin(mode, max); };
  HTTP.OnWork = [this](TWorkMode mode, int64_t count) { HTTPWork(mode, count); };
  HTTP.OnWorkEnd = [this](TWorkMode mode) { HTTPWorkEnd(mode); };
  HTTP_KEL.OnWorkBegin = [this](TWorkMode mode, int64_t max) { HTTP_KELWorkBegin(mode, max); };
  HTTP_KEL.OnWork = [this](TWorkMode mode, int64_t count) { HTTP_KELWork(mode, count); };
  HTTP_KEL.OnWorkEnd = [this](TWorkMode mode) { HTTP_KELWorkEnd(mode); };
  // While a transfer waits for bytes the window keeps answering, so Cancel works in a stall.
  HTTP.OnIdle = [] { ui::Application().ProcessMessages(); };
  HTTP_KEL.OnIdle = [] { ui::Application().ProcessMessages(); };
  CookieMan.OnNewCookie = [this](const std::string& text, bool& accept) { CookieManNewCookie(text, accept); };

  // A failure while the window is created ends the creation handler at that step; it is
  // reported and the window is used as far as it got.
  try {
    FormCreate();
  } catch (const std::exception& e) {
    ShowUnhandledException("FormCreate", e.what());
  }
}

TPatcher::~TPatcher() {
  // AbortRun also deletes the cache and sets the pointer to null, so the check prevents a second
  // delete. Closing can throw, and an exception must not leave a destructor.
  if (FFileCache) {
    try {
      delete FFileCache;
    } catch (const std::exception& e) {
      ShowUnhandledException("closing game files", e.what());
    }
    FFileCache = nullptr;
  }
}

void TPatcher::FormCreate() {
  FCancelled = false;
  FLanguageFile = std::make_unique<TIniFile>(ProgramFolder() + "language.ini");
  std::vector<std::pair<std::string, std::string>> defaults;
  for (const TLanguageDefault& row : LanguageDefaults()) defaults.emplace_back(row.English, row.German);
  FLanguageFile->WriteMissing("Language", defaults);

  btnCancel.SetCaption(Translate("Cancel"));
  Balken.SetHint(Translate("Current patch"));
  BalkenGesamt.SetHint(Translate("Whole patching"));

  std::string patches = ProgramFolder() + "patches";
  if (!DirectoryExists(patches)) ForceDirectories(patches);  // a failure shows later, where it matters

  if (NoGameFolder(Config->ReadString("UOPath"))) {
    ui::TFolderDialog dialog;
    dialog.Title = Translate("Choose your UO directory");
    if (dialog.Execute()) {
      Config->WriteString("UOPath", dialog.Directory + "/");
    } else {
      ui::Application().Terminate();
    }
  }

  FProgName = Config->ReadString("ProgName");
  SetCaption(FProgName);

  std::string banner = Config->ReadString("Banner");
  if (!banner.empty() && IsBareFileName(banner)) {
    if (FileExists(ProgramFolder() + banner)) {
      try {
        Banner.LoadFromFile(ProgramFolder() + banner);
      } catch (const ui::EPictureNotShown& e) {
        Memo.Add(e.Message());  // the default picture stays
      }
    } else {
      Config->WriteString("Banner", "");
    }
  }

  Version.SetCaption(Translate("Patcherversion") + ": " + std::to_string(kPatcherVersion));
}

}  // namespace kel
