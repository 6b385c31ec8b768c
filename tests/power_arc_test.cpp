// The patch archive reader: the built-in bzip2 module, module libraries on their worker
// thread, and the module table that start-up builds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <typeinfo>

#include "installer/damaged_archive.h"
#include "installer/power_arc.h"
#include "platform/program_folder.h"
#include "platform/stream.h"
#include "support/throw_message.h"
#include "support/patch_builder.h"
#include "support/temp_dir.h"

namespace kel::test {
namespace {

std::string ModulePath(const std::string& name) { return std::string(KEL_BUILD_DIR) + "/test-modules/" + name + ".so"; }

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  // The fixed seed makes the bytes the same in each run, so the tests can rely on them.
  std::string bytes(size, '\0');
  // Runs of repeated bytes between random ones, so bzip2 has something to do.
  for (size_t i = 0; i < size; ++i) bytes[i] = (i % 7 < 3) ? static_cast<char>(rng()) : 'k';
  return bytes;
}

// Applying it twice gives the original back, so an archive body made with it is what the test
// module turns into plain data again.
std::string Xor(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(c ^ 0x5A);
  return bytes;
}

std::unique_ptr<TMemoryStream> Source(const std::string& bytes) {
  auto stream = std::make_unique<TMemoryStream>();
  if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end; without going back the reader would find no signature.
  stream->SetPosition(0);
  return stream;
}

// The sizes of successive reads of `piece` bytes, up to and including the first one <= 0.
std::vector<int64_t> ReadAll(TPowerArcDecompressStream& reader, std::string& out, int64_t piece = 4096) {
  // The last element tells how the stream ended: 0 from the built-in module, -1 from a library
  // module. It is kept so that tests can compare it.
  std::vector<int64_t> sizes;
  std::string buffer(static_cast<size_t>(piece), '\0');
  for (;;) {
    const int64_t n = reader.Read(&buffer[0], piece);
    sizes.push_back(n);
    if (n <= 0) return sizes;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
}

// The module table holds exactly the built-in module and the named libraries while it lives.
class ModuleTable {
 public:
  explicit ModuleTable(const std::vector<std::string>& libraries = {}) {
    // Starts from a table with just the built-in module at index 0, so the first library loaded
    // gets index 1, whatever an earlier test did.
    RegisterBuiltinModule();
    for (const std::string& name : libraries) Indexes.push_back(LoadPowerArcModule(ModulePath(name)));
  }
  ~ModuleTable() { RegisterBuiltinModule(); }
  std::vector<int32_t> Indexes;
};

// A function of a loaded test module, looked up in the library already loaded.
template <typename F>
F ModuleFunction(const std::string& module, const char* name) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the functions and
  // counters belong to the copy that the reader uses. The handle is closed again at once; the
  // pointer stays valid only as long as the module table holds the library.
  void* handle = ::dlopen(ModulePath(module).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  F f = reinterpret_cast<F>(::dlsym(handle, name));
  ::dlclose(handle);
  return f;
}

bool Loaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this close the check
  // itself would keep the library loaded.
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

TEST(BuiltinModule, DecodesExactlyThroughFixedPieces) {
  ModuleTable table;
  // Three full pieces and a rest, so the reads must give 4096 three times, then 1234, then 0.
  const std::string data = RandomBytes(3 * 4096 + 1234, 1);
  auto source = Source("BZIP0001" + BzipCompress(data));
  TPowerArcDecompressStream reader(*source);
  EXPECT_EQ(reader.ModuleIndex(), 0);
  EXPECT_EQ(reader.Seek(0, SeekOrigin::Current), 0);
  std::string out;
  EXPECT_EQ(ReadAll(reader, out), (std::vector<int64_t>{4096, 4096, 4096, 1234, 0}));
  EXPECT_EQ(out, data);
  EXPECT_EQ(reader.Seek(0, SeekOrigin::Current), static_cast<int64_t>(data.size()));
  char byte;
  // Reading on after the end is allowed and keeps giving 0.
  EXPECT_EQ(reader.Read(&byte, 1), 0);
  EXPECT_EQ(reader.Read(&byte, 1), 0);
}

TEST(BuiltinModule, ReportsTheTotalProducedAfterEachStep) {
  ModuleTable table;
  const std::string data = RandomBytes(200000, 2);
  auto source = Source("BZIP0001" + BzipCompress(data));
  TPowerArcDecompressStream reader(*source);
  std::vector<int64_t> values;
  reader.FOnProgress = [&](int64_t v) { values.push_back(v); };
  std::string out;
  ReadAll(reader, out);
  // Fatal, because back() below must not be called on an empty vector.
  ASSERT_FALSE(values.empty());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), static_cast<int64_t>(data.size()));
  // At least 200000 / 4096 = 48 reports, so the progress has to come during the work and not just
  // at the end.
  EXPECT_GE(values.size(), data.size() / 4096);
}

TEST(BuiltinModule, AnEmptyStreamEndsAtOnce) {
  ModuleTable table;
  // Compressing nothing still yields a valid bzip2 stream, unlike the case "no data at all"
  // further down, which is an error.
  auto source = Source("BZIP0001" + BzipCompress(""));
  TPowerArcDecompressStream reader(*source);
  char buffer[16];
  EXPECT_EQ(reader.Read(buffer, 16), 0);
}

TEST(ArchiveReader, RefusesArchivesWithoutAKnownSignature) {
  ModuleTable table;
  const std::string bz = BzipCompress("data");
  // Nothing at all, a signature one byte short, one in lower case and an unknown one. The last two
  // have valid data behind them, so only the signature can be the reason for the refusal.
  for (const std::string& archive : {std::string(""), std::string("BZIP000"), "bzip0001" + bz, "ABCD0001" + bz}) {
    SCOPED_TRACE(archive.substr(0, 8));
    auto source = Source(archive);
    try {
      TPowerArcDecompressStream reader(*source);
      ADD_FAILURE() << "accepted";
    } catch (const EPowerArcError& e) {
      EXPECT_EQ(e.Message(), "Invalid acrhive index");
    }
  }
}

TEST(ArchiveReader, OnlyAskingForThePositionIsAStreamOperation) {
  ModuleTable table;
  auto source = Source("BZIP0001" + BzipCompress("abc"));
  TPowerArcDecompressStream reader(*source);
  char buffer[8];
  // Even a write of 0 bytes and the question for the size are refused; only Seek(0, Current) is
  // let through.
  const std::vector<std::function<void()>> refused = {
      [&] { reader.Seek(0, SeekOrigin::Beginning); }, [&] { reader.Seek(1, SeekOrigin::Current); },
      [&] { reader.Seek(0, SeekOrigin::End); },       [&] { reader.Write(buffer, 0); },
      [&] { reader.Size(); },
  };
  for (const auto& action : refused) {
    try {
      action();
      ADD_FAILURE() << "allowed";
    } catch (const EPowerArcError& e) {
      EXPECT_EQ(e.Message(), "Invalid stream operation");
    }
  }
  // The refused calls must leave the reader as it was: all 3 bytes still come and the position
  // counts only them.
  EXPECT_EQ(reader.Read(buffer, 8), 3);
  EXPECT_EQ(reader.Position(), 3);
}

struct DamageCase {
  const char* name;
  // Receives the bzip2 data without the signature, which is put in front afterwards, so the module
  // is still found and the damage hits only its data.
  std::function<std::string(const std::string& bz)> damage;
  const char* message;
};

TEST(BuiltinModule, DamagedDataIsAnError) {
  ModuleTable table;
  const std::string data = RandomBytes(50000, 3);
  const std::string bz = BzipCompress(data);
  // Data that stops early gets a text of its own, while other damage shows the code of the bzip2
  // library, such as -5 for a wrong magic and -4 for a failed data check. Three bytes missing at
  // the end are enough to count as cut.
  const DamageCase cases[] = {
      {"bad magic", [](std::string s) { s[0] = 'X'; return s; }, "error -5"},
      {"bad block", [](std::string s) { s[s.size() / 2] ^= 0x10; return s; }, "error -4"},
      {"cut short", [](std::string s) { return s.substr(0, s.size() / 2); }, "Damaged patch archive: the bzip2 data ends early"},
      {"cut before the end marker", [](std::string s) { return s.substr(0, s.size() - 3); },
       "Damaged patch archive: the bzip2 data ends early"},
      {"no data at all", [](std::string) { return std::string(); }, "Damaged patch archive: the bzip2 data ends early"},
      {"bytes behind the end marker", [](std::string s) { return s + "junk"; }, "error -1"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = Source("BZIP0001" + c.damage(bz));
    std::string out;
    // Construction is inside the call too, so the test does not depend on whether the constructor
    // or a read finds the damage.
    std::string message = ThrowMessage([&] {
      TPowerArcDecompressStream reader(*source);
      ReadAll(reader, out);
    });
    EXPECT_EQ(message, c.message);
    // Pieces delivered before the error stay in out, but there are never more bytes than the
    // original had.
    EXPECT_LE(out.size(), data.size());
  }
}

TEST(BuiltinModule, DamageIsMarkedAsADamagedArchive) {
  ModuleTable table;
  // The signature is whole and 12 bytes of bzip2 data follow, so the reader can be built and the
  // error comes from the first read.
  auto source = Source("BZIP0001" + BzipCompress("payload").substr(0, 12));
  TPowerArcDecompressStream reader(*source);
  char buffer[64];
  EXPECT_THROW(reader.Read(buffer, 64), EDamagedArchive);
}

TEST(LibraryModule, GivesFullReadsThenTheRestThenMinusOne) {
  ModuleTable table({"xor_module"});
  ASSERT_EQ(table.Indexes, (std::vector<int32_t>{1}));
  const std::string data = RandomBytes(5 * 4096 + 777, 4);
  auto source = Source("XORT0001" + Xor(data));
  TPowerArcDecompressStream reader(*source);
  EXPECT_EQ(reader.ModuleIndex(), 1);
  std::vector<int64_t> progress;
  reader.FOnProgress = [&](int64_t v) { progress.push_back(v); };
  std::string out;
  std::vector<int64_t> sizes = ReadAll(reader, out);
  // A library module ends with -1 where the built-in one gives 0. The sum is 5 * 4096 + 777 =
  // 21257, the last progress value.
  EXPECT_EQ(sizes, (std::vector<int64_t>{4096, 4096, 4096, 4096, 4096, 777, -1}));
  EXPECT_EQ(out, data);
  EXPECT_EQ(progress, (std::vector<int64_t>{4096, 8192, 12288, 16384, 20480, 21257}));
  char byte;
  EXPECT_EQ(reader.Read(&byte, 1), -1);
  // The reads that returned -1 did not move the position.
  EXPECT_EQ(reader.Position(), static_cast<int64_t>(data.size()));
}

TEST(LibraryModule, AReadOfNothingStartsNothing) {
  ModuleTable table({"xor_module"});
  auto reset = ModuleFunction<void (*)()>("xor_module", "XorReset");
  auto calls = ModuleFunction<int (*)()>("xor_module", "XorDecompressCalls");
  ASSERT_TRUE(reset && calls);
  // The counters live in the library, so they are set back before the part that is measured.
  reset();
  {
    auto source = Source("XORT0001" + Xor("abc"));
    TPowerArcDecompressStream reader(*source);
    char byte;
    EXPECT_EQ(reader.Read(&byte, 0), 0);
  }
  // Checked after the reader is gone, so a call made while it was being destroyed would count as
  // well.
  EXPECT_EQ(calls(), 0);
}

TEST(LibraryModule, AReaderDestroyedMidStreamEndsTheWorker) {
  ModuleTable table({"xor_module"});
  auto reset = ModuleFunction<void (*)()>("xor_module", "XorReset");
  auto returns = ModuleFunction<int (*)()>("xor_module", "XorReturns");
  auto failed = ModuleFunction<int (*)()>("xor_module", "XorFailedWrites");
  auto written = ModuleFunction<long (*)()>("xor_module", "XorWritten");
  ASSERT_TRUE(reset && returns && failed && written);
  reset();
  // 4 MiB, far more than the single read of 4096 bytes takes, so the module is still writing when
  // the reader is destroyed.
  const std::string data = RandomBytes(4 << 20, 5);
  auto source = Source("XORT0001" + Xor(data));
  {
    TPowerArcDecompressStream reader(*source);
    std::string buffer(4096, '\0');
    ASSERT_EQ(reader.Read(&buffer[0], 4096), 4096);
    EXPECT_EQ(buffer, data.substr(0, 4096));
  }
  // Destroying returned only after the module's write failed and it returned.
  EXPECT_EQ(failed(), 1);
  EXPECT_EQ(returns(), 1);
  // With 4096 bytes read, the module must have got rid of less than 1 MiB of the 4 MiB.
  EXPECT_LT(written(), 1L << 20) << "the pipe holds the module back";
}

TEST(LibraryModule, AModuleThatStopsEarlyShowsAsAnEarlyEnd) {
  ModuleTable table({"early_stop_module"});
  const std::string data = RandomBytes(10000, 6);
  auto source = Source("STOP0001" + data);
  TPowerArcDecompressStream reader(*source);
  std::string out;
  // The module stops after 5000 of the 10000 bytes: 4096 + 904. The reader sees this as a normal
  // end, not as damage.
  EXPECT_EQ(ReadAll(reader, out), (std::vector<int64_t>{4096, 904, -1}));
  EXPECT_EQ(out, data.substr(0, 5000));
}

TEST(ModuleTable, AcceptsOnlyCompleteModulesOfTheContract) {
  ModuleTable table;
  // A refused library gives -1, leaves the table at one entry and must not stay loaded in the
  // process.
  EXPECT_EQ(LoadPowerArcModule(ModulePath("bad_iid_module")), -1);
  EXPECT_EQ(LoadPowerArcModule(ModulePath("missing_export_module")), -1);
  EXPECT_EQ(LoadPowerArcModule(ModulePath("no_such_module")), -1);
  EXPECT_EQ(PowerArcModules().size(), 1u);
  EXPECT_FALSE(Loaded(ModulePath("bad_iid_module")));
  EXPECT_FALSE(Loaded(ModulePath("missing_export_module")));

  EXPECT_EQ(LoadPowerArcModule(ModulePath("xor_module")), 1);
  ASSERT_EQ(PowerArcModules().size(), 2u);
  const TPowerArcModule& xor_entry = PowerArcModules()[1];
  EXPECT_EQ(xor_entry.FileName, ModulePath("xor_module"));
  EXPECT_EQ(xor_entry.Options, (std::vector<std::string>{"Level", "Fast"}));
  EXPECT_TRUE(xor_entry.Handle && xor_entry.Decompress && xor_entry.SetOptions && xor_entry.Compress &&
              xor_entry.CompressMem);
  // The same signature a second time gives the entry already there.
  EXPECT_EQ(LoadPowerArcModule(ModulePath("xor_module")), 1);
  EXPECT_EQ(PowerArcModules().size(), 2u);
}

TEST(ModuleTable, ALibraryClaimingTheBuiltinSignatureIsFreed) {
  ModuleTable table;
  // The result 0 is the index of the built-in entry that already has this signature; the library
  // adds nothing and the built-in module goes on decoding.
  EXPECT_EQ(LoadPowerArcModule(ModulePath("bzip_dup_module")), 0);
  EXPECT_EQ(PowerArcModules().size(), 1u);
  EXPECT_FALSE(Loaded(ModulePath("bzip_dup_module")));
  auto source = Source("BZIP0001" + BzipCompress("built in"));
  TPowerArcDecompressStream reader(*source);
  std::string out;
  ReadAll(reader, out);
  EXPECT_EQ(out, "built in");
}

TEST(ModuleTable, StartUpLoadsTheModulesOfTheProgramFolder) {
  TempDir program;
  SetProgramFolderForTests(program.Path());
  // The test modules are copied under file names that start-up looks for. Of the three only
  // PowerZIP.so may stay: the first repeats the built-in signature and the third is no valid
  // module.
  WriteFile(program.Path() + "PowerRANK.so", ReadFile(ModulePath("bzip_dup_module")));
  WriteFile(program.Path() + "PowerZIP.so", ReadFile(ModulePath("xor_module")));
  WriteFile(program.Path() + "PowerPPM.so", ReadFile(ModulePath("bad_iid_module")));
  // Empties the table first, so that what InitPowerArc finds afterwards comes from the program
  // folder alone.
  DonePowerArc();
  EXPECT_TRUE(PowerArcModules().empty());
  InitPowerArc();
  ASSERT_EQ(PowerArcModules().size(), 2u);
  // The built-in module comes from no library, so it has no handle.
  EXPECT_EQ(PowerArcModules()[0].Handle, nullptr);
  EXPECT_EQ(std::string(PowerArcModules()[0].Info->Signature, 8), "BZIP0001");
  EXPECT_EQ(PowerArcModules()[0].Info->Reserved1, 209);
  EXPECT_EQ(PowerArcModules()[1].FileName, program.Path() + "PowerZIP.so");
  EXPECT_FALSE(Loaded(program.Path() + "PowerRANK.so"));
  EXPECT_FALSE(Loaded(program.Path() + "PowerPPM.so"));

  InitPowerArc();  // a second start-up changes nothing
  EXPECT_EQ(PowerArcModules().size(), 2u);

  DonePowerArc();
  EXPECT_FALSE(Loaded(program.Path() + "PowerZIP.so"));
  SetProgramFolderForTests("");
  TempDir empty;
  SetProgramFolderForTests(empty.Path());
  // Leaves the built-in module registered, the same state that a ModuleTable leaves behind for the
  // next test.
  InitPowerArc();
  EXPECT_EQ(PowerArcModules().size(), 1u) << "without libraries only the built-in module";
  SetProgramFolderForTests("");
}

}  // namespace
}  // namespace kel::test
