// Fuzzes the record stream: the input is a decompressed record stream, applied by the
// installer's record loop to a scratch game folder of small files (scratch_game.h), and
// then the recovery that the next run's set-up does, since a stream can leave what a
// reindex cut off leaves. Every failure must be a clear exception, and nothing may be
// written outside the scratch folders.
//
// The folder is made once; before each input the files that the previous one changed are
// written anew and the files it created are removed, so an input costs about what its
// records cost.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "installer/patch_thread.h"
#include "installer/records.h"
#include "memory_folder.h"
#include "platform/exception.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "scratch_game.h"
#include "support/install_context.h"
#include "support/temp_dir.h"

namespace {

// Every file of the scratch folder carries this modification time once written; a file
// that a record changed, replaced or created carries the time of that write instead.
constexpr time_t kStamp = 1000000000;

// While records run no file may grow past this: an index entry far behind its file's end,
// or animdata at an offset of 2 GiB, then fails as a full disk does after 2 MiB instead of
// filling the disk. The largest file that a record may rightly make (tiledata.mul after a
// whole kind-7 record) stays below it.
constexpr rlim_t kFileSizeLimit = 2 << 20;

// A height change with both switches off opens no file, so nothing bounds its rectangle:
// one of up to 2^31 x 65528 tiles would walk them for hours, and only the player's cancel
// ends it. After this many processings of messages, far more than a rectangle of the
// scratch maps or any other record needs, the input is cancelled as a player would.
constexpr int64_t kMessageBudget = 1000000;

class FileSizeLimit {
 public:
  FileSizeLimit() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = std::min(kFileSizeLimit, saved_.rlim_max);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) std::abort();
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

class ScratchGame {
 public:
  explicit ScratchGame(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directory(folder_ + kel::fuzz::kSubfolder);
    root_names_.insert(kel::fuzz::kSubfolder);
    for (const auto& [name, bytes] : kel::fuzz::ScratchGameFiles()) {
      files_.push_back({folder_ + name, bytes});
      const size_t slash = name.find('/');
      if (slash == std::string::npos) {
        root_names_.insert(name);
      } else {
        sub_names_.insert(name.substr(slash + 1));
      }
    }
    Reset();
  }

  void Reset() {
    RemoveOthers(folder_, root_names_);
    RemoveOthers(folder_ + kel::fuzz::kSubfolder + "/", sub_names_);
    for (const File& file : files_) {
      if (!Unchanged(file)) Write(file);
    }
  }

 private:
  struct File {
    std::string path, bytes;
  };

  static void RemoveOthers(const std::string& folder, const std::set<std::string>& keep) {
    for (const std::string& name : Names(folder)) {
      if (!keep.count(name)) std::filesystem::remove_all(folder + name);
    }
  }

  static bool Unchanged(const File& file) {
    struct stat st;
    return lstat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size == static_cast<off_t>(file.bytes.size()) && st.st_mtim.tv_sec == kStamp &&
           st.st_mtim.tv_nsec == 0;
  }

  // A new file, not a truncated one: ext4 puts a file truncated to nothing on the disk
  // when it is closed.
  static void Write(const File& file) {
    unlink(file.path.c_str());
    const int fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (write(fd, file.bytes.data(), file.bytes.size()) != static_cast<ssize_t>(file.bytes.size())) std::abort();
    const timespec times[2] = {{kStamp, 0}, {kStamp, 0}};
    if (futimens(fd, times) != 0) std::abort();
    close(fd);
  }

  std::string folder_;
  std::vector<File> files_;
  std::set<std::string> root_names_, sub_names_;
};

// The scratch folders live in `outside`, which holds nothing else.
struct Scratch {
  const std::unique_ptr<kel::test::TempDir> outside = kel::fuzz::MemoryFolder();
  const std::string game = MakeFolder(outside->Path() + "game/");
  const std::string work = MakeFolder(outside->Path() + "work/");
  const std::string records = work + "records";
  ScratchGame folder{game};

  Scratch() {
    signal(SIGXFSZ, SIG_IGN);  // a write past the size limit then fails with EFBIG
    kel::SetSyncToDiskForTests(false);
    setenv("TMPDIR", outside->Path().c_str(), 1);
    kel::SetCaseInsensitiveFolder(game);
  }

  static std::string MakeFolder(const std::string& path) {
    std::filesystem::create_directory(path);
    return path;
  }

  // Whether a name in the game folder could be a reindex's own file, in any letter case:
  // without one the recovery has nothing to do, and it would read the folder five times
  // to find out.
  bool HoldsReindexFiles() const {
    for (std::string name : Names(game)) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name.find(".kelreindex") != std::string::npos) return true;
    }
    return false;
  }

  void CheckNothingOutside() const {
    static const std::set<std::string> expected = {"game", "work"};
    const std::vector<std::string> names = Names(outside->Path());
    if (std::set<std::string>(names.begin(), names.end()) != expected) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  scratch.folder.Reset();
  {
    unlink(scratch.records.c_str());
    kel::TFileStream records(scratch.records, kel::FileMode::Create);
    if (size > 0) records.WriteBuffer(data, static_cast<int64_t>(size));
    records.Flush();
    FileSizeLimit limit;  // until the context has closed the game files
    kel::test::TestInstallContext context(scratch.game);
    context.KeepLines = false;
    context.OnProcessMessages = [&context] {
      if (context.ProcessMessagesCount > kMessageBudget) context.Cancel = true;
    };
    kel::TPatchThread thread(context, records);
    try {
      thread.ApplyRecords(records);
    } catch (const kel::Exception&) {
    }
    try {
      if (scratch.HoldsReindexFiles()) kel::RecoverReindexes(context);
      context.FileCache().CloseAll();
    } catch (const kel::Exception&) {
    }
  }
  scratch.CheckNothingOutside();
  return 0;
}
