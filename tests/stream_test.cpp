// Memory and buffered file streams: exact reads and writes, a buffered file checked against
// a model of its bytes over a long run of mixed operations, locking and I/O failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "platform/exception.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "support/temp_dir.h"
#include "support/throw_message.h"

namespace kel {
namespace {

using test::ThrownMessage;

// Tests the streams from outside, through reads, writes and seeks, and compares the results with
// literal bytes, a model string or the file on disk. ReadAll returns just the bytes a read
// delivered, so a short read shows up as a shorter string. File contents are checked on disk only
// after a flush, close or destruction, because small writes stay in the buffer until then.
// Expected failures go through ThrownMessage, which yields the exception's text. RunAgainstModel
// applies the same random steps to a file and a string, and FileSizeLimit makes real writes fail.
std::string ReadAll(TStream& s, int64_t count) {
  std::string out(static_cast<size_t>(count), '\0');
  int64_t n = s.Read(&out[0], count);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Limits the size of files this process may write, so that a write fails part way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which the stream can report.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    // Only the soft limit is lowered. The hard limit stays, since an ordinary process could not
    // raise it again in the destructor. The limit applies to the whole process while the object
    // lives.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes first and the signal handler second, so there is no moment in which the limit
    // still holds and the signal would be fatal.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_;
  sighandler_t old_handler_;
};

TEST(MemoryStreamTest, ReadWriteSeekAndGap) {
  TMemoryStream m;
  m.WriteBuffer("hello", 5);
  EXPECT_EQ(m.Position(), 5);
  EXPECT_EQ(m.Seek(8, SeekOrigin::Beginning), 8);
  // Writing at 8 after 5 bytes leaves positions 5 to 7 unwritten. They must read as zero, and the
  // size becomes 9.
  m.WriteBuffer("!", 1);
  EXPECT_EQ(m.Size(), 9);
  // The length is passed explicitly, because a plain literal would end at its first zero byte.
  EXPECT_EQ(std::string(m.Data().begin(), m.Data().end()), std::string("hello\0\0\0!", 9));
  // 9 - 4 = 5, the start of the gap, so the next read gets three zeros and the exclamation mark
  // however much it asks for.
  EXPECT_EQ(m.Seek(-4, SeekOrigin::End), 5);
  EXPECT_EQ(ReadAll(m, 100), std::string("\0\0\0!", 4));
  EXPECT_EQ(ReadAll(m, 10), "");  // at the end
  m.Seek(1, SeekOrigin::Beginning);
  // 1 + 2 = 3, the second l of "hello".
  m.Seek(2, SeekOrigin::Current);
  EXPECT_EQ(ReadAll(m, 2), "lo");
  EXPECT_EQ(ThrownMessage<Exception>([&] { m.Seek(-1, SeekOrigin::Beginning); }), "Stream seek error");
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Position(), 0);
}

TEST(MemoryStreamTest, ReadBufferNeverGivesStaleBytes) {
  TMemoryStream m;
  m.WriteBuffer("abc", 3);
  m.SetPosition(0);
  char buffer[8] = {};
  // Unlike Read, ReadBuffer has no way to return a short count, so 4 bytes wanted of 3 present
  // must throw.
  EXPECT_EQ(ThrownMessage<Exception>([&] { m.ReadBuffer(buffer, 4); }), "Stream read error");
  m.SetPosition(1);
  m.ReadBuffer(buffer, 2);
  EXPECT_EQ(std::string(buffer, 2), "bc");
}

TEST(MemoryStreamTest, CopyFromMovesExactCountInChunks) {
  std::string bytes(200000, '\0');
  // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats, and
  // shifted data is noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  TMemoryStream source;
  source.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Starts away from 0 to show that CopyFrom reads from the current position of the source and
  // does not rewind it.
  source.SetPosition(10);
  TMemoryStream target;
  target.CopyFrom(source, 150000);
  EXPECT_EQ(std::string(target.Data().begin(), target.Data().end()), bytes.substr(10, 150000));
  EXPECT_EQ(source.Position(), 150010);
  // The source stands at 150010 of 200000, so 49990 bytes are left, fewer than the 60000 asked
  // for.
  EXPECT_EQ(ThrownMessage<Exception>([&] { target.CopyFrom(source, 60000); }), "Stream read error");
}

TEST(MemoryStreamTest, SaveAndLoadFile) {
  test::TempDir dir;
  std::string path = dir.Path() + "m.bin";
  TMemoryStream m;
  m.WriteBuffer("\x00\xFF\r\n", 4);
  // The old file is longer than the new content, so any byte left over after saving would be seen.
  test::WriteFile(path, "older and longer content");
  m.SaveToFile(path);
  EXPECT_EQ(test::ReadFile(path), std::string("\x00\xFF\r\n", 4));
  TMemoryStream loaded;
  // Loading has to replace these two bytes and reset the position, not append to them.
  loaded.WriteBuffer("xx", 2);
  loaded.LoadFromFile(path);
  EXPECT_EQ(loaded.Size(), 4);
  EXPECT_EQ(loaded.Position(), 0);
  EXPECT_EQ(ThrownMessage<Exception>([&] { loaded.LoadFromFile(dir.Path() + "none"); }),
            "Cannot open file " + dir.Path() + "none");
  EXPECT_EQ(ThrownMessage<Exception>([&] { m.SaveToFile(dir.Path() + "no/such/m.bin"); }),
            "Cannot create file " + dir.Path() + "no/such/m.bin");
}

// A length for the model run: mostly small blocks, some around the buffer size, a few large.
int64_t RandomLength(std::mt19937& rng) {
  // Of ten draws on average one is 65535 to 65537, one is up to 200000, one is 0 and seven are 1
  // to 64. Zero is included because an empty read or write must change nothing.
  switch (rng() % 10) {
    case 0: return 65535 + static_cast<int64_t>(rng() % 3);
    case 1: return static_cast<int64_t>(rng() % 200000) + 1;
    case 2: return 0;
    default: return static_cast<int64_t>(rng() % 64) + 1;
  }
}

// Runs mixed operations on stream and on a model of the file's bytes; they must agree.
void RunAgainstModel(TFileStream& f, std::string& model, uint32_t seed, int steps) {
  // The standard fixes the sequence of mt19937 for a seed, so a failing step fails again in the
  // next run.
  std::mt19937 rng(seed);
  int64_t pos = f.Position();
  std::string chunk;
  // ASSERT macros need a function that returns void and leave only this one, so the caller's
  // comparison of the file still runs after a failure.
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Values 0 to 2 seek, 3 to 5 read and 6 to 9 write.
    int op = static_cast<int>(rng() % 10);
    if (op < 3) {
      int64_t size = static_cast<int64_t>(model.size());
      // Adding 100 keeps the divisor above zero for an empty file and allows targets up to 99
      // bytes behind the end.
      int64_t target = static_cast<int64_t>(rng() % static_cast<uint32_t>(size + 100)) ;
      if (rng() % 8 == 0) target = size + static_cast<int64_t>(rng() % 100000);  // behind the end
      SeekOrigin origin = static_cast<SeekOrigin>(rng() % 3);
      int64_t base = origin == SeekOrigin::Beginning ? 0 : origin == SeekOrigin::Current ? pos : size;
      // The target is chosen first and turned into an offset for the origin: with size 50, origin
      // End and target 20 the offset is -30. The three origins must agree on the result.
      ASSERT_EQ(f.Seek(target - base, origin), target);
      pos = target;
    } else if (op < 6) {
      int64_t length = RandomLength(rng);
      chunk.assign(static_cast<size_t>(length), '\xAA');
      int64_t n = f.Read(&chunk[0], length);
      // The position may lie behind the end; then 0 bytes are available, not a negative number.
      int64_t available = std::max<int64_t>(0, static_cast<int64_t>(model.size()) - pos);
      ASSERT_EQ(n, std::min(length, available));
      // The start is limited to the size, because substr throws when it lies behind the end of the
      // string.
      ASSERT_EQ(chunk.substr(0, static_cast<size_t>(n)), model.substr(static_cast<size_t>(std::min<int64_t>(pos, model.size())), static_cast<size_t>(n)));
      pos += n;
    } else {
      int64_t length = RandomLength(rng);
      chunk.resize(static_cast<size_t>(length));
      for (char& c : chunk) c = static_cast<char>(rng());
      ASSERT_EQ(f.Write(chunk.data(), length), length);
      // An empty write must not grow the file, not even behind its end, so the model is left alone
      // too.
      if (length > 0) {
        // Growing with zeros first reproduces the gap that a write behind the end leaves in the
        // file.
        if (static_cast<int64_t>(model.size()) < pos + length) model.resize(static_cast<size_t>(pos + length), '\0');
        model.replace(static_cast<size_t>(pos), static_cast<size_t>(length), chunk);
      }
      pos += length;
    }
    // Flushes at random steps, about one in 50, so that later steps also start from an empty
    // buffer. Position and size must not notice it.
    if (rng() % 50 == 0) f.Flush();
    ASSERT_EQ(f.Position(), pos);
    ASSERT_EQ(f.Size(), static_cast<int64_t>(model.size()));
  }
}

TEST(FileStreamTest, MixedOperationsMatchModel) {
  test::TempDir dir;
  std::string path = dir.Path() + "model.bin";
  std::string model;
  {
    TFileStream f(path, FileMode::Create);
    RunAgainstModel(f, model, 20240601, 3000);
    f.Close();
  }
  ASSERT_EQ(test::ReadFile(path), model);
  // The same over an existing file opened for reading and writing.
  {
    TFileStream f(path, FileMode::OpenReadWrite);
    EXPECT_EQ(f.Size(), static_cast<int64_t>(model.size()));
    // This block has no Close, so the comparison after it also depends on the destructor writing
    // out the buffer.
    RunAgainstModel(f, model, 7, 2000);
  }
  ASSERT_EQ(test::ReadFile(path), model);
}

TEST(FileStreamTest, ReadsOfAReadOnlyFileMatchModel) {
  test::TempDir dir;
  std::string path = dir.Path() + "r.bin";
  std::string bytes(300000, '\0');
  std::mt19937 rng(3);
  for (char& c : bytes) c = static_cast<char>(rng());
  test::WriteFile(path, bytes);
  TFileStream f(path, FileMode::OpenRead);
  for (int step = 0; step < 500; ++step) {
    // Up to 9 bytes behind the end are included, where the read has to give an empty string.
    int64_t pos = static_cast<int64_t>(rng() % (bytes.size() + 10));
    int64_t length = RandomLength(rng);
    f.SetPosition(pos);
    std::string got = ReadAll(f, length);
    int64_t start = std::min<int64_t>(pos, bytes.size());
    // substr cuts the length at the end of the string, just as the read is expected to stop at the
    // end of the file.
    ASSERT_EQ(got, bytes.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
  }
}

TEST(FileStreamTest, ShortReadAtEndAndReadBufferThrows) {
  test::TempDir dir;
  std::string path = dir.Path() + "short.bin";
  test::WriteFile(path, "0123456789");
  TFileStream f(path, FileMode::OpenRead);
  f.SetPosition(6);
  EXPECT_EQ(ReadAll(f, 100), "6789");
  EXPECT_EQ(ReadAll(f, 100), "");
  // Two bytes are left at position 8, so the exact read of 4 has to throw.
  f.SetPosition(8);
  char buffer[4];
  EXPECT_EQ(ThrownMessage<Exception>([&] { f.ReadBuffer(buffer, 4); }), "Stream read error");
  // Seeking behind the end is allowed even in a read-only file; only the read that follows finds
  // nothing.
  f.SetPosition(50);
  EXPECT_EQ(ReadAll(f, 1), "");
}

TEST(FileStreamTest, SizeCountsBufferedWritesBeforeTheyReachTheFile) {
  test::TempDir dir;
  std::string path = dir.Path() + "size.bin";
  TFileStream f(path, FileMode::Create);
  f.WriteBuffer("abcdef", 6);
  EXPECT_EQ(f.Size(), 6);
  EXPECT_EQ(FileSize(path), 0);  // still in the buffer: no system call per small write
  // Goes back inside data that is still buffered. The overwrite must land in the same block and
  // leave the size at 6.
  f.Seek(2, SeekOrigin::Beginning);
  f.WriteBuffer("XY", 2);
  EXPECT_EQ(f.Size(), 6);
  // The end has to be taken from the buffered size; the file on disk still has 0 bytes at this
  // point.
  EXPECT_EQ(f.Seek(0, SeekOrigin::End), 6);
  f.Flush();
  EXPECT_EQ(test::ReadFile(path), "abXYef");
}

TEST(FileStreamTest, WritingBehindTheEndLeavesZeroGap) {
  test::TempDir dir;
  std::string path = dir.Path() + "gap.bin";
  {
    TFileStream f(path, FileMode::Create);
    f.WriteBuffer("ab", 2);
    f.Seek(100000, SeekOrigin::Beginning);
    EXPECT_EQ(f.Size(), 2);  // seeking alone does not grow the file
    f.WriteBuffer("z", 1);
    // One byte written at position 100000 makes 100001.
    EXPECT_EQ(f.Size(), 100001);
    f.SetPosition(0);
    std::string head = ReadAll(f, 4);
    EXPECT_EQ(head, std::string("ab\0\0", 4));
  }
  // The gap runs from position 2 to 99999, which is 99998 zeros.
  std::string expected = "ab" + std::string(99998, '\0') + "z";
  EXPECT_EQ(test::ReadFile(path), expected);
}

TEST(FileStreamTest, CreateTruncatesAndOpenKeepsContent) {
  test::TempDir dir;
  std::string path = dir.Path() + "t.bin";
  test::WriteFile(path, "old content");
  { TFileStream f(path, FileMode::OpenReadWrite); f.WriteBuffer("NEW", 3); }
  // The file is opened at position 0 and not truncated, so only the first three bytes change.
  EXPECT_EQ(test::ReadFile(path), "NEW content");
  { TFileStream f(path, FileMode::Create); EXPECT_EQ(f.Size(), 0); f.WriteBuffer("x", 1); }
  EXPECT_EQ(test::ReadFile(path), "x");
}

TEST(FileStreamTest, BackslashNamesReachTheFileSystemWithSlashes) {
  test::TempDir dir;
  ForceDirectories(dir.Path() + "sub");
  // Only the last separator is a backslash. FileName has to return this spelling even though the
  // file is created under the one with slashes.
  std::string name = dir.Path() + "sub\\f.bin";
  { TFileStream f(name, FileMode::Create); f.WriteBuffer("q", 1); EXPECT_EQ(f.FileName(), name); }
  EXPECT_EQ(test::ReadFile(dir.Path() + "sub/f.bin"), "q");
}

TEST(FileStreamTest, OpenFailuresCarryThePathAsGiven) {
  test::TempDir dir;
  // The folder "a" does not exist, so even Create fails, and the messages must show the backslash
  // unchanged.
  std::string missing = dir.Path() + "a\\missing.bin";
  EXPECT_EQ(ThrownMessage<Exception>([&] { TFileStream f(missing, FileMode::OpenRead); }), "Cannot open file " + missing);
  EXPECT_EQ(ThrownMessage<Exception>([&] { TFileStream f(missing, FileMode::OpenReadWrite); }), "Cannot open file " + missing);
  EXPECT_EQ(ThrownMessage<Exception>([&] { TFileStream f(missing, FileMode::Create); }), "Cannot create file " + missing);
  // A folder is not a file.
  EXPECT_EQ(ThrownMessage<Exception>([&] { TFileStream f(dir.Path(), FileMode::OpenRead); }), "Cannot open file " + dir.Path());
}

TEST(FileStreamTest, ExclusiveOpenIsRefusedToASecondOpener) {
  test::TempDir dir;
  std::string path = dir.Path() + "lock.bin";
  TFileStream holder(path, FileMode::Create, true);
  holder.WriteBuffer("kept", 4);
  // Puts the bytes on disk, so that the check after the refused Create can tell whether the file
  // was emptied.
  holder.Flush();
  // The second opener is in the same process, so a lock that belongs to the process, as fcntl
  // record locks do, would not be enough.
  EXPECT_EQ(ThrownMessage<Exception>([&] { TFileStream f(path, FileMode::OpenReadWrite, true); }), "Cannot open file " + path);
  EXPECT_EQ(ThrownMessage<Exception>([&] { TFileStream f(path, FileMode::OpenRead, true); }), "Cannot open file " + path);
  // A refused Create leaves the held file as it is.
  EXPECT_EQ(ThrownMessage<Exception>([&] { TFileStream f(path, FileMode::Create, true); }), "Cannot create file " + path);
  // Create may truncate only once it holds the lock; truncating while opening would have emptied
  // the file here.
  EXPECT_EQ(test::ReadFile(path), "kept");
  // Another process is refused too.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit code: 0 if the open succeeded, 7 if it was refused.
    int code = 0;
    try {
      TFileStream f(path, FileMode::OpenRead, true);
    } catch (const Exception&) {
      code = 7;
    }
    // _exit leaves without running destructors or exit handlers, so the child does not act on the
    // parent's stream or finish the test program a second time.
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // Openers that do not ask for exclusivity are not affected.
  { TFileStream reader(path, FileMode::OpenRead); EXPECT_EQ(ReadAll(reader, 10), "kept"); }
  // Closing has to release the lock, or the open below would be refused like those above.
  holder.Close();
  TFileStream again(path, FileMode::OpenReadWrite, true);
  EXPECT_EQ(again.Size(), 4);
}

TEST(FileStreamTest, WriteToReadOnlyStreamIsRefused) {
  test::TempDir dir;
  std::string path = dir.Path() + "ro.bin";
  test::WriteFile(path, "abc");
  TFileStream f(path, FileMode::OpenRead);
  // The refusal comes from Write itself and not from a later flush, so nothing is ever buffered
  // for a read-only file.
  EXPECT_EQ(ThrownMessage<EInOutError>([&] { f.Write("x", 1); }), "File access denied");
  EXPECT_EQ(test::ReadFile(path), "abc");
}

TEST(FileStreamTest, FullDiskIsReportedOnFlushAndClose) {
  // On Linux /dev/full accepts the open and fails writes with ENOSPC, which gives a full disk
  // without filling one.
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TFileStream f("/dev/full", FileMode::OpenReadWrite);
  f.WriteBuffer("data", 4);  // buffered
  EXPECT_EQ(ThrownMessage<EInOutError>([&] { f.Flush(); }), "Disk full");
  // Buffers data again after the failed flush, so that Close has something to write and must
  // report the error too.
  f.WriteBuffer("more", 4);
  EXPECT_EQ(ThrownMessage<EInOutError>([&] { f.Close(); }), "Disk full");
  f.Close();  // later calls do nothing
  // 9 is EBADF on Linux: the stream has no open file any more, and a write must say so instead of
  // buffering.
  EXPECT_EQ(ThrownMessage<EInOutError>([&] { f.Write("x", 1); }), "I/O error 9");
}

TEST(FileStreamTest, WriteThatStopsPartWayIsAnError) {
  test::TempDir dir;
  std::string path = dir.Path() + "partial.bin";
  TFileStream f(path, FileMode::Create);
  std::string big(200000, 'b');
  // Declared after the stream, so it is destroyed first and the limit is lifted before the
  // stream's destructor runs.
  FileSizeLimit limit(1000);
  EXPECT_EQ(ThrownMessage<EInOutError>([&] { f.WriteBuffer(big.data(), static_cast<int64_t>(big.size())); }),
            "I/O error " + std::to_string(EFBIG));
  // A buffered block that only partly fits is reported when it is written out.
  f.SetPosition(900);
  // The block would end at 900 + 200 = 1100, 100 bytes over the limit. It fits into the buffer, so
  // this call succeeds and the error appears in Sync.
  f.WriteBuffer(big.data(), 200);
  EXPECT_EQ(ThrownMessage<EInOutError>([&] { f.Sync(); }), "I/O error " + std::to_string(EFBIG));
}

TEST(FileStreamTest, DestructorFlushes) {
  test::TempDir dir;
  std::string path = dir.Path() + "d.bin";
  { TFileStream f(path, FileMode::Create); f.WriteBuffer("bye", 3); }
  EXPECT_EQ(test::ReadFile(path), "bye");
}

TEST(StreamTest, DefaultSizeRestoresPosition) {
  // A stream that only knows Read/Write/Seek gets Size from seeking.
  class Plain : public TStream {
   public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t count) override { return count; }
    int64_t Seek(int64_t offset, SeekOrigin origin) override {
      // The end is fixed at 77, so a size of 77 can only come from a seek to the end.
      pos_ = (origin == SeekOrigin::Beginning ? 0 : origin == SeekOrigin::Current ? pos_ : 77) + offset;
      return pos_;
    }

   private:
    int64_t pos_ = 0;
  } plain;
  plain.SetPosition(5);
  EXPECT_EQ(plain.Size(), 77);
  // Size moved the position to 77 and must have put it back to 5.
  EXPECT_EQ(plain.Position(), 5);
  char c;
  EXPECT_EQ(ThrownMessage<Exception>([&] { plain.ReadBuffer(&c, 1); }), "Stream read error");
}

TEST(StreamTest, WriteBufferThrowsWhenNothingIsTaken) {
  class Refusing : public TStream {
   public:
    int64_t Read(void*, int64_t) override { return 0; }
    // Takes 3 of the 6 bytes at the first call and 0 of the remaining 3 at the second. WriteBuffer
    // has to go on after the short write and throw once nothing is taken; otherwise it would loop
    // for ever.
    int64_t Write(const void*, int64_t count) override { return count > 3 ? 3 : 0; }
    int64_t Seek(int64_t, SeekOrigin) override { return 0; }
  } refusing;
  EXPECT_EQ(ThrownMessage<Exception>([&] { refusing.WriteBuffer("abcdef", 6); }), "Stream write error");
}

}  // namespace
}  // namespace kel
