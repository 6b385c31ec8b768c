// Builds patch files in code: record headers and payloads, bzip2-compressed with libbz2,
// wrapped as an archive with its signature and the 4-byte size trailer.
#pragma once
#include <cstdint>
#include <string>

namespace kel::test {

std::string Le16(uint16_t v);
std::string Le32(int32_t v);
std::string RecordHeader(int32_t position, int32_t length, int32_t extra, int32_t file_id);
std::string IndexEntryBytes(int32_t offset, int32_t length, int32_t extra);
std::string BzipCompress(const std::string& data);
// signature + bzip2 stream of records + TotalSize (records.size() unless total_size >= 0).
std::string MakePatchFile(const std::string& records, int64_t total_size = -1,
                          const std::string& signature = "BZIP0001");

}  // namespace kel::test
