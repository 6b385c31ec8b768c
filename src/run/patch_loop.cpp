// The patch loop: for each patch from the installed number on, its message, the stale
// cache test, the login, the download (resumed, and verified when the server asks for it),
// the installation and the record of the new number.
#include <cmath>

#include "installer/damaged_archive.h"
#include "installer/file_cache.h"
#include "platform/files.h"
#include "platform/md5.h"
#include "platform/program_folder.h"
#include "run/config.h"
#include "run/patcher.h"
#include "run/run_state.h"
#include "run/utilities.h"

namespace kel {

namespace {

std::string PatchName(int64_t number) { return "patch_" + std::to_string(number) + "." + FileSuffix; }
std::string PatchPath(int64_t number) { return ProgramFolder() + "patches/" + PatchName(number); }
std::string DownloadPath(int64_t number) {
  return ProgramFolder() + "patches/download_" + std::to_string(number) + "." + FileSuffix;
}

// The URL of a patch on the server. The name comes from the server's FileSuffix, so every
// byte that may not stand as it is in a URL is percent-encoded; the file on disk keeps the
// name as it arrived.
std::string PlainPatchUrl(const std::string& servername, int64_t number) {
  return servername + PercentEncodePathSegment(PatchName(number));
}
std::string VerifiedPatchUrl(const std::string& servername, const std::string& session_id, int64_t number) {
  return servername + "patcher.php?sessionId=" + PercentEncode(session_id) +
         "&request=" + PercentEncode(PatchName(number));
}

// The response body goes into the download file behind the part already there. When the
// server answers a resumed request with the whole file (200 instead of 206), the file is
// started anew from byte 0 before the first byte of the body is written. Whether the
// request was resumed is decided by the file's own 64-bit size: the 32-bit FResumeOffset of
// the progress display cannot hold a part above 2 GiB.
class TDownloadSink : public TStream {
 public:
  TDownloadSink(TPatcher& patcher, std::unique_ptr<TFileStream>& file, std::string path)
      : patcher_(patcher), file_(file), path_(std::move(path)), resumed_from_(file->Size()) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (!checked_) {
      checked_ = true;
      if (WholeFileForAResume()) StartAnew();
    }
    return file_->Write(buffer, count);
  }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return file_->Seek(offset, origin); }
  // After the GET: a whole-file answer without a body leaves an empty file, not the old part.
  void Finish() {
    if (!checked_ && !patcher_.HTTP.WasDisconnected() && WholeFileForAResume()) StartAnew();
  }
  // The file emptied for a download from byte 0.
  void StartAnew() {
    file_.reset();
    file_ = std::make_unique<TFileStream>(path_, FileMode::Create);
    patcher_.FResumeOffset = 0;
  }

 private:
  bool WholeFileForAResume() const { return resumed_from_ > 0 && patcher_.HTTP.Response.ResponseCode == 200; }

  TPatcher& patcher_;
  std::unique_ptr<TFileStream>& file_;
  std::string path_;
  const int64_t resumed_from_;
  bool checked_ = false;
};

bool ResumeEnabled(const TRunState& run) { return run.VersionFile->ReadInteger("KEL", "EnableDownloadResume", 0) > 0; }

}  // namespace

// Opens the download file for a new attempt: continued when resuming is allowed, else anew.
static void OpenDownloadFile(TPatcher& p, TRunState& run, const std::string& path) {
  run.OpenFile.reset();
  if (FileExists(path) && ResumeEnabled(run)) {
    p.Memo.Add(p.Translate("Opening existing patch, please wait"));
    run.OpenFile = std::make_unique<TFileStream>(path, FileMode::OpenReadWrite);
  } else {
    if (FileExists(path)) DeleteFile(path);
    run.OpenFile = std::make_unique<TFileStream>(path, FileMode::Create);
  }
  int64_t size = run.OpenFile->Seek(0, SeekOrigin::End);
  p.FResumeOffset = static_cast<int32_t>(size);
  p.HTTP.Request.ContentRangeStart = size;
}

// One GET of a patch into the open download file, then the file is closed.
static void ReceivePatch(TPatcher& p, TRunState& run, const std::string& url, const std::string& path) {
  TDownloadSink sink(p, run.OpenFile, path);
  try {
    p.HTTP.Get(url, sink);
    sink.Finish();
  } catch (const Exception&) {
    // A server that refuses the range of a resumed request (416) gets the request anew,
    // without a range, into an empty file.
    if (p.HTTP.Response.ResponseCode != 416 || p.HTTP.Request.ContentRangeStart <= 0) throw;
    sink.StartAnew();
    p.HTTP.Request.ContentRangeStart = 0;
    p.HTTP.Get(url, *run.OpenFile);
  }
  run.OpenFile->Close();
  run.OpenFile.reset();
}

static void PutInPlace(const std::string& download, const std::string& patch) {
  if (!RenameFile(download, patch)) throw Exception("Cannot rename " + download + " to " + patch);
}

void TPatcher::DownloadPatch(TRunState& run, int32_t number) {
  const std::string download = DownloadPath(number);
  const std::string servername = Config->ReadString("Servername");
  if (run.Auth == 0) {
    OpenDownloadFile(*this, run, download);
    ReceivePatch(*this, run, PlainPatchUrl(servername, number), download);
    if (FCancelled) {
      if (!ResumeEnabled(run)) DeleteFile(download);
      AbortRun(run, nullptr, /*close_window=*/true);
    }
    PutInPlace(download, PatchPath(number));
  } else {
    for (int attempt = 1;; ++attempt) {
      OpenDownloadFile(*this, run, download);
      // A body cut short is a failed attempt like a wrong digest: the next attempt continues
      // the part received or fetches the file anew, by the opening rule.
      bool whole_body = true;
      try {
        ReceivePatch(*this, run, VerifiedPatchUrl(servername, FSessionId, number), download);
      } catch (const EBodyCutShort&) {
        whole_body = false;
        if (run.OpenFile) run.OpenFile->Close();
        run.OpenFile.reset();
      }
      std::string expected = LowerCase(HTTP.Response.Header("patch_verification"));
      if (whole_body && expected == LowerCase(Md5ToHex(Md5OfFile(download)))) {
        PutInPlace(download, PatchPath(number));
        break;
      }
      if (FCancelled || attempt == 3) {
        Memo.Add("Patch " + PatchName(number) + " scheint defekt zu sein, patchen abgebrochen.");
        if (!ResumeEnabled(run)) DeleteFile(download);
        AbortRun(run, nullptr, /*close_window=*/true);
      }
    }
  }
  FResumeOffset = 0;
}

void TPatcher::PatchLoop(TRunState& run) {
  const int64_t installed = run.Installed;
  const int64_t server = run.ServerVersion;
  for (int64_t n = installed + 1; n <= server; ++n) {
    if (FCancelled) break;
    const std::string key = std::to_string(n);
    if (run.Messages) {
      MemoShardinfo.Clear();
      std::vector<std::string> lines;
      MemoShardinfo.SetLines(SplitString(run.Messages->ReadString("Patch", key, Translate("No message")), "\\n", lines));
    }
    const std::string patch_path = PatchPath(n);
    if (run.Hashes) {
      std::string hash = run.Hashes->ReadString("Patch", key, "");
      if (!hash.empty() && FileExists(patch_path) && LowerCase(hash) != LowerCase(Md5ToHex(Md5OfFile(patch_path))))
        DeleteFile(patch_path);
    }
    if (run.Auth > 0) Login(run);
    Memo.Add(Translate("Loading patch") + ": " + key);
    if (!FileExists(patch_path)) DownloadPatch(run, static_cast<int32_t>(n));
    Memo.Add(Translate("Patch loaded"));

    FCurrentPatch = static_cast<int32_t>(n);
    run.OpenFile = std::make_unique<TFileStream>(patch_path, FileMode::OpenRead);
    try {
      InstallPatch(*run.OpenFile);
    } catch (const EDamagedArchive& e) {
      // A damaged cached patch would fail every later run: it goes once the failure is shown.
      const std::string message = e.Message();
      run.OpenFile.reset();
      try {
        AbortRun(run, &message, /*close_window=*/false);
      } catch (const TRunEnded&) {
        DeleteFile(patch_path);
        throw;
      }
    }
    n = FCurrentPatch;
    run.OpenFile.reset();
    // The patch's writes are on the disk before its number reaches config.xml, so neither a
    // killed patcher nor a power loss counts a patch whose bytes were still in a buffer.
    if (FFileCache) FFileCache->SyncAll();
    BalkenGesamt.SetPercent(static_cast<int64_t>(
        std::trunc(static_cast<double>((n - installed) * 100) / static_cast<double>(server - installed))));
    if (!FCancelled) Config->WriteInteger("Version", static_cast<int32_t>(n));
  }

  if (FFileCache) {
    TFileCache* cache = FFileCache;
    FFileCache = nullptr;
    delete cache;
  }
  if (!FCancelled) Config->WriteString("Versionname", run.VersionFile->ReadString("KEL", "Versionname", ""));
  run.Messages.reset();
  run.Hashes.reset();
}

}  // namespace kel
