// The installer's door: one downloaded patch file is decompressed whole into the temporary
// file, and only then are its records applied one after the other. A patch whose archive
// cannot be read back therefore changes no game file.
#include <cmath>
#include <memory>
#include <string>

#include "installer/damaged_archive.h"
#include "installer/patch_thread.h"
#include "installer/power_arc.h"
#include "installer/record_io.h"
#include "installer/records.h"
#include "platform/exception.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/program_folder.h"

namespace kel {

namespace {

constexpr int64_t kHeaderSize = 16;
constexpr int64_t kDecompressPiece = 4096;
constexpr int32_t kCommandFileId = 10;

const char* const kFileTypeNames[27] = {
    "copying file", "animation", "art", "gumpart", "textures", "statics", "map", "tiledata", "radarcol",
    "sound", "command", "map2", "statics2", "map3", "statics3", "map4", "static4",
    "variable_length_tiledata", "animation2", "animation3", "animation4", "animation5", nullptr, nullptr,
    nullptr, "map", "animdata",
};

// The patch file's last 4 bytes: the size of the record stream.
int32_t ReadTotalSize(TFileStream& patch, int64_t file_size) {
  if (file_size < 4) {
    throw EDamagedArchive("Damaged patch file: " + std::to_string(file_size) +
                          " bytes are too few for its 4-byte size trailer");
  }
  uint8_t trailer[4];
  patch.SetPosition(file_size - 4);
  if (patch.Read(trailer, 4) != 4) throw EDamagedArchive("Damaged patch file: its size trailer cannot be read");
  return GetLe32(trailer);
}

// The archive part of the patch file, read straight into the memory stream's own buffer.
void ReadArchive(TFileStream& patch, int64_t archive_size, TMemoryStream& archive) {
  archive.Data().resize(static_cast<size_t>(archive_size));
  patch.SetPosition(0);
  int64_t done = 0;
  while (done < archive_size) {
    const int64_t n = patch.Read(archive.Data().data() + done, archive_size - done);
    if (n <= 0) break;
    done += n;
  }
  if (done != archive_size) {
    throw Exception("Cannot read the patch file: " + std::to_string(done) + " of " + std::to_string(archive_size) +
                    " archive bytes");
  }
  archive.SetPosition(0);
}

// Decodes the whole archive into temp. A bzip2 stream tells by its own end marker and
// checksums whether it is whole, so the size trailer is not compared with it. A module
// library shows a stop in the middle only as an early end, so its output must come out
// exactly as the size trailer says: fewer bytes mean a cut archive, more a damaged one,
// and decoding stops as soon as there are too many, so it cannot fill the disk.
void DecodeInto(TPowerArcDecompressStream& reader, TFileStream& temp, int64_t total_size) {
  const bool counted = reader.ModuleIndex() != 0;
  uint8_t piece[kDecompressPiece];
  int64_t produced = 0;
  for (;;) {
    const int64_t n = reader.Read(piece, kDecompressPiece);
    if (n <= 0) break;
    produced += n;
    if (counted && produced > total_size) {
      throw EDamagedArchive("Damaged patch archive: it holds more than the " + std::to_string(total_size) +
                            " bytes that the patch announces");
    }
    temp.WriteBuffer(piece, n);
  }
  if (counted && produced < total_size) {
    throw EDamagedArchive("Damaged patch archive: " + std::to_string(produced) + " of " + std::to_string(total_size) +
                          " bytes decompressed");
  }
}

// The size trailer counts bytes: read as an unsigned 32-bit number.
int64_t Unsigned(int32_t total_size) { return static_cast<int64_t>(static_cast<uint32_t>(total_size)); }

// Failures keep their message; an archive's own damage keeps its kind, so that the run can
// tell a broken download from a failure of this machine.
[[noreturn]] void RethrowPlain() {
  try {
    throw;
  } catch (const EDamagedArchive& e) {
    throw EDamagedArchive(e.Message());
  } catch (const std::exception& e) {
    throw Exception(e.what());
  }
}

TPatchRecord DecodeHeader(const uint8_t* bytes) {
  TPatchRecord record;
  record.Position = GetLe32(bytes);
  record.Length = GetLe32(bytes + 4);
  record.Extra = GetLe32(bytes + 8);
  record.FileId = GetLe32(bytes + 12);
  return record;
}

TPatchRecord ReadHeader(TFileStream& stream, int64_t number, int64_t position) {
  uint8_t bytes[kHeaderSize];
  int64_t got = 0;
  while (got < kHeaderSize) {
    const int64_t n = stream.Read(bytes + got, kHeaderSize - got);
    if (n <= 0) break;
    got += n;
  }
  if (got != kHeaderSize) {
    throw Exception("Patch record " + std::to_string(number) + " at byte " + std::to_string(position) +
                    " is cut short: " + std::to_string(got) + " of " + std::to_string(kHeaderSize) +
                    " header bytes");
  }
  return DecodeHeader(bytes);
}

}  // namespace

std::string TempFileName(const std::string& file_suffix) {
  const std::string name = "temp." + file_suffix;
  if (!IsBareFileName(name)) throw Exception("Refused patch file suffix: " + file_suffix);
  return ProgramFolder() + "patches/" + name;
}

std::string FileTypeName(uint8_t file_id) {
  if (file_id < 27 && kFileTypeNames[file_id]) return kFileTypeNames[file_id];
  return std::to_string(file_id);
}

std::unique_ptr<TFileStream> TPatchThread::DecompressPatch() {
  FContext.Log(FContext.Translate("Creating tempfile"));
  const int64_t file_size = FPatchStream.Size();
  TotalSize = ReadTotalSize(FPatchStream, file_size);
  if (TotalSize == 0) {
    FContext.Log("TotalSize: 0");
    return nullptr;
  }
  // The temporary file lies in the "patches" folder, so that is where the space must be.
  if (Unsigned(TotalSize) >= DiskFree(ProgramFolder() + "patches/")) {
    throw Exception(FContext.Translate("Not enough free disk memory"));
  }

  const std::string temp_name = TempFileName(FContext.FileSuffix());
  auto temp = std::make_unique<TFileStream>(temp_name, FileMode::Create);
  try {
    auto archive = std::make_unique<TMemoryStream>();
    ReadArchive(FPatchStream, file_size - 4, *archive);
    FContext.AddMessage(FContext.Translate("Decompressing patch"));
    FContext.Log(FContext.Translate("Start decompressing"));
    {
      std::unique_ptr<TPowerArcDecompressStream> reader;
      try {
        reader = std::make_unique<TPowerArcDecompressStream>(*archive);
      } catch (const EPowerArcError& e) {
        throw EDamagedArchive(e.Message());
      }
      reader->FOnProgress = [this](int64_t value) { DecompressProgress(value); };
      DecodeInto(*reader, *temp, Unsigned(TotalSize));
    }
    archive.reset();
    temp->Flush();
  } catch (...) {
    // Half a record stream is of no use to anyone: it goes, so it can never be applied.
    temp.reset();
    DeleteFile(temp_name);
    RethrowPlain();
  }
  FContext.Log(FContext.Translate("Decompressing finished"));
  return temp;
}

void TPatchThread::DecompressProgress(int64_t value) {
  if (TotalSize != 0) {
    FContext.SetProgress(static_cast<int64_t>(
        std::trunc(static_cast<double>(value) / static_cast<double>(Unsigned(TotalSize)) * 100.0)));
  }
  FContext.ProcessMessages();
}

void TPatchThread::ApplyRecord(const TPatchRecord& record, TFileStream& stream) {
  const int32_t id = record.FileId;
  if (id == 0) {
    ApplyWholeFile(FContext, record, stream);
  } else if (const TIndexFamily* family = FindIndexFamily(id)) {
    ApplyIndexFamily(FContext, *family, record, stream);
  } else if (id == 6 || id == 11 || id == 13 || id == 15 || id == 25) {
    ApplyMap(FContext, record, stream);
  } else if (id == 7) {
    ApplyTiledata(FContext, record, stream);
  } else if (id == 17) {
    ApplyVariableTiledata(FContext, record, stream);
  } else if (id == 8) {
    ApplyRadarcol(FContext, record, stream);
  } else if (id == 26) {
    ApplyAnimdata(FContext, record, stream);
  } else if (id == kCommandFileId) {
    // A later jump of the patch overrides an earlier one.
    if (std::optional<int32_t> target = ApplyCommand(FContext, record, stream)) FJumpTarget = target;
  }
  // Any other kind is its header alone: the next header follows directly.
}

void TPatchThread::ApplyRecords(TFileStream& temp) {
  temp.SetPosition(0);
  const int64_t size = temp.Size();
  int64_t number = 0;
  for (int64_t position = 0; position < size; position = temp.Position()) {
    if (FContext.Cancelled()) break;
    FContext.SetProgress(
        static_cast<int64_t>(std::trunc(static_cast<double>(position * 100) / static_cast<double>(size))));
    const TPatchRecord record = ReadHeader(temp, ++number, position);
    FContext.Log(FContext.Translate("Next index") + ": " + FileTypeName(static_cast<uint8_t>(record.FileId & 0xFF)));
    ApplyRecord(record, temp);
    if (record.FileId != kCommandFileId) FContext.ProcessMessages();
  }
}

std::optional<int32_t> TPatchThread::Execute() {
  FContext.Log(FContext.Translate("Starting patch"));
  std::unique_ptr<TFileStream> temp;
  try {
    temp = DecompressPatch();
  } catch (...) {
    RethrowPlain();
  }
  const std::string temp_name = TempFileName(FContext.FileSuffix());
  if (!temp) {
    FContext.Log(FContext.Translate("Deleting tempfile"));
    DeleteFile(temp_name);  // a file left by an earlier failed installation
    return std::nullopt;
  }

  FContext.AddMessage(FContext.Translate("Installing patch"));
  ApplyRecords(*temp);
  if (!FContext.Cancelled()) {
    FContext.SetProgress(100);
    FContext.AddMessage(FContext.Translate("Patch installed"));
    FContext.AddMessage("");
  }

  temp->Close();
  temp.reset();
  FContext.Log(FContext.Translate("Deleting tempfile"));
  DeleteFile(temp_name);
  FContext.Log(FContext.Cancelled() ? FContext.Translate("Patch interrupted") : FContext.Translate("Patch done"));
  return FJumpTarget;
}

}  // namespace kel
