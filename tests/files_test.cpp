// File system helpers, the name tests for names from a server or a patch, the atomic
// file write, the program folder and the clock hooks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"
#include "support/throw_message.h"

namespace kel {
namespace {

using test::ThrownMessage;

// Checks the platform helpers one group at a time: name rules on plain strings, file operations on
// real files in a temporary folder, then the program folder and the clock. Most failures are
// provoked for real, by a missing folder, a file in the way or a size limit, and compared by
// message. The hooks, the folder override and the size limit hold for the whole process, so a test
// that sets one must put it back before it ends.
struct NameCase {
  const char* name;
  // A single name with no folder part. Every bare name in the table is also an inside name, but
  // not the reverse: "sub/file.mul" is inside only.
  bool bare;
  bool inside;
};

// Two dots count only as a whole component: "..name" and "a/..b/c" pass, while "sub/.." is refused
// although it leads no higher than the start. "C:file" is refused for its colon, without any
// separator.
TEST(FileNamesTest, BareAndInsideNames) {
  const NameCase cases[] = {
      {"banner.jpg", true, true},
      {"art.mul", true, true},
      {"", false, false},
      {"sub/file.mul", false, true},
      {"sub\\file.mul", false, true},
      {"a/b\\c.txt", false, true},
      {"./file", false, true},
      {"/etc/passwd", false, false},
      {"\\windows\\file", false, false},
      {"C:\\file", false, false},
      {"C:file", false, false},
      {"..", false, false},
      {".", false, true},
      {"../up", false, false},
      {"..\\up", false, false},
      {"sub/../../up", false, false},
      {"sub\\..\\x", false, false},
      {"sub/..", false, false},
      {"..name", true, true},
      {"name..", true, true},
      {"a/..b/c", false, true},
      {"dir/", false, true},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(IsBareFileName(c.name), c.bare) << c.name;
    EXPECT_EQ(IsRelativeNameInside(c.name), c.inside) << c.name;
  }
  // The length is given because a plain literal would end at the zero byte, leaving the harmless
  // name "a", and the test would prove nothing.
  EXPECT_FALSE(IsBareFileName(std::string("a\0b", 3)));
  EXPECT_FALSE(IsRelativeNameInside(std::string("a\0/../b", 7)));
  EXPECT_TRUE(IsPathSeparator('\\'));
  EXPECT_TRUE(IsPathSeparator('/'));
  EXPECT_FALSE(IsPathSeparator(':'));
}

TEST(FileNamesTest, NativePathTurnsBackslashes) {
  EXPECT_EQ(NativePath("a\\b/c\\d"), "a/b/c/d");
  EXPECT_EQ(NativePath(""), "");
}

TEST(FileSystemTest, ExistsDeleteRenameSize) {
  test::TempDir dir;
  std::string a = dir.Path() + "a.txt";
  std::string b = dir.Path() + "b.txt";
  EXPECT_FALSE(FileExists(a));
  // -1 tells a missing file from an empty one, whose size is 0.
  EXPECT_EQ(FileSize(a), -1);
  test::WriteFile(a, "12345");
  EXPECT_TRUE(FileExists(a));
  EXPECT_FALSE(DirectoryExists(a));
  EXPECT_TRUE(DirectoryExists(dir.Path()));
  EXPECT_FALSE(FileExists(dir.Path()));
  EXPECT_EQ(FileSize(a), 5);
  test::WriteFile(b, "old");
  EXPECT_TRUE(RenameFile(a, b));  // replaces the target
  EXPECT_EQ(test::ReadFile(b), "12345");
  EXPECT_FALSE(FileExists(a));
  EXPECT_FALSE(RenameFile(a, b));
  EXPECT_TRUE(DeleteFile(b));
  EXPECT_FALSE(DeleteFile(b));
  EXPECT_FALSE(DeleteFile(dir.Path()));
  EXPECT_TRUE(DirectoryExists(dir.Path()));
}

TEST(FileSystemTest, ForceDirectoriesMakesParentsAndTakesBackslashes) {
  test::TempDir dir;
  // Both separators may be mixed and one may end the path; x, x/y and x/y/z are all made.
  EXPECT_TRUE(ForceDirectories(dir.Path() + "x\\y/z\\"));
  EXPECT_TRUE(DirectoryExists(dir.Path() + "x/y/z"));
  EXPECT_TRUE(DirectoryExists(dir.Path() + "x\\y"));
  EXPECT_TRUE(ForceDirectories(dir.Path() + "x/y"));  // already there
  test::WriteFile(dir.Path() + "file", "");
  // A plain file stands where a parent folder is needed: the answer is false, not an exception.
  EXPECT_FALSE(ForceDirectories(dir.Path() + "file/sub"));
  EXPECT_FALSE(ForceDirectories(""));
}

// Two different answers show that the hook receives the path asked for; "/game/" need not exist.
int64_t FakeFree(const std::string& path) { return path == "/game/" ? 123456 : 7; }

TEST(FileSystemTest, DiskFreeOfPathParentAndHook) {
  test::TempDir dir;
  int64_t free_here = DiskFree(dir.Path());
  EXPECT_GT(free_here, 0);
  // A file that does not exist yet is measured on its nearest existing folder.
  EXPECT_GT(DiskFree(dir.Path() + "not/yet/there.bin"), 0);
  SetDiskFreeHookForTests(&FakeFree);
  EXPECT_EQ(DiskFree("/game/"), 123456);
  EXPECT_EQ(DiskFree(dir.Path()), 7);
  SetDiskFreeHookForTests(nullptr);
  EXPECT_GT(DiskFree(dir.Path()), 0);
}

TEST(FileSystemTest, IoErrorMessages) {
  EXPECT_EQ(IoErrorMessage(EACCES), "File access denied");
  EXPECT_EQ(IoErrorMessage(EPERM), "File access denied");
  EXPECT_EQ(IoErrorMessage(EROFS), "File access denied");
  EXPECT_EQ(IoErrorMessage(ENOSPC), "Disk full");
  EXPECT_EQ(IoErrorMessage(EDQUOT), "Disk full");
  // Codes without a text of their own show their number, here 5 for EIO and 2 for ENOENT on Linux.
  EXPECT_EQ(IoErrorMessage(EIO), "I/O error 5");
  EXPECT_EQ(IoErrorMessage(ENOENT), "I/O error 2");
}

TEST(FileSystemTest, ReadWholeFile) {
  test::TempDir dir;
  std::string bytes(150000, 'q');
  // A zero byte near the start would cut the result to 7 bytes if the content passed through a C
  // string.
  bytes[7] = '\0';
  test::WriteFile(dir.Path() + "w", bytes);
  EXPECT_EQ(ReadWholeFile(dir.Path() + "w"), bytes);
  EXPECT_EQ(ThrownMessage<Exception>([&] { ReadWholeFile(dir.Path() + "none"); }), "Cannot open file " + dir.Path() + "none");
  // Linux lets a folder be opened for reading and fails only at the read, yet the caller gets the
  // same message.
  EXPECT_EQ(ThrownMessage<Exception>([&] { ReadWholeFile(dir.Path()); }), "Cannot open file " + dir.Path());
}

TEST(AtomicWriteTest, CreatesAndReplacesKeepingPermissions) {
  test::TempDir dir;
  std::string path = dir.Path() + "config.xml";
  WriteFileAtomically(path, "first");
  EXPECT_EQ(test::ReadFile(path), "first");
  // Replacing a file by a new one would normally give it default permissions; this unusual mode
  // shows that the old ones are carried over.
  chmod(path.c_str(), 0640);
  WriteFileAtomically(path, std::string("second\0", 7));
  EXPECT_EQ(test::ReadFile(path), std::string("second\0", 7));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(test::Exists(path + ".tmp"));
  WriteFileAtomically(path, "");
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(FileSize(path), 0);
}

TEST(AtomicWriteTest, LeftoverTemporaryFileIsReplaced) {
  test::TempDir dir;
  std::string path = dir.Path() + "f";
  test::WriteFile(path + ".tmp", "stale");
  WriteFileAtomically(path, "fresh");
  EXPECT_EQ(test::ReadFile(path), "fresh");
  EXPECT_FALSE(test::Exists(path + ".tmp"));
}

TEST(AtomicWriteTest, MissingFolderThrowsPlatformMessage) {
  test::TempDir dir;
  std::string path = dir.Path() + "missing\\config.xml";
  // The backslash must count as a separator here. Taken literally it would be part of a file name,
  // and the write would succeed.
  EXPECT_EQ(ThrownMessage<EInOutError>([&] { WriteFileAtomically(path, "x"); }), "I/O error " + std::to_string(ENOENT));
}

TEST(AtomicWriteTest, FailedWriteKeepsTheOldFile) {
  test::TempDir dir;
  std::string path = dir.Path() + "config.xml";
  test::WriteFile(path, "old content");
  {
    // The file system refuses the bytes part way (as a full disk would).
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limit = old;
    // Of the 22 new bytes only 4 fit, then the write fails with EFBIG; with SIGXFSZ at its default
    // the process would be killed instead. Only the soft limit is lowered, since raising a hard
    // limit again needs privileges.
    limit.rlim_cur = 4;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string message = ThrownMessage<EInOutError>([&] { WriteFileAtomically(path, "new and longer content"); });
    // Restored before the checks, because the limit would also hit the test's own output if that
    // goes to a file.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(message, "I/O error " + std::to_string(EFBIG));
  }
  EXPECT_EQ(test::ReadFile(path), "old content");
  EXPECT_FALSE(test::Exists(path + ".tmp"));
  // A temporary name that cannot be used fails before anything is touched.
  ASSERT_TRUE(ForceDirectories(path + ".tmp"));
  // A folder occupies the temporary name. The error code is left open, so the test asks only that
  // something is thrown.
  EXPECT_NE(ThrownMessage<EInOutError>([&] { WriteFileAtomically(path, "new"); }), test::kNothingThrown);
  EXPECT_EQ(test::ReadFile(path), "old content");
}

TEST(ProgramFolderTest, ExecutableFolderAndOverride) {
  std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // Relies on the test program being built under the name files_test.
  EXPECT_TRUE(FileExists(folder + "files_test"));
  SetProgramFolderForTests("/tmp/somewhere");
  EXPECT_EQ(ProgramFolder(), "/tmp/somewhere/");
  // An empty name ends the override, and the real folder is back.
  SetProgramFolderForTests("");
  EXPECT_EQ(ProgramFolder(), folder);
}

TEST(ClockTest, HooksReplaceTicksAndPauses) {
  uint32_t first = GetTickCount();
  Sleep(2);
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFF to 1 gives 2. One
  // tick is enough after a pause of 2, which leaves room for rounding.
  EXPECT_GE(static_cast<uint32_t>(GetTickCount() - first), 1u);
  std::vector<uint32_t> pauses;
  SetSleepHookForTests([&](uint32_t ms) { pauses.push_back(ms); });
  SetTickHookForTests([] { return 0xFFFFFFFFu; });
  Sleep(5000);
  Sleep(0);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{5000, 0}));
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
  // The hook holds a reference to the local pauses, so it must be gone before the test returns.
  SetSleepHookForTests(nullptr);
  SetTickHookForTests(nullptr);
}

}  // namespace
}  // namespace kel
