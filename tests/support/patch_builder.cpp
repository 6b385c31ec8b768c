/*
 * Builds the bytes of a patch file as strings. Headers and index entries are rows of little-endian
 * 32-bit fields, and MakePatchFile puts the compressed records between the signature and the size.
 */
#include "support/patch_builder.h"

#include <bzlib.h>

#include <stdexcept>
#include <vector>

namespace kel::test {

std::string Le16(uint16_t v) {
  std::string s(2, '\0');
  s[0] = static_cast<char>(v & 0xFF);
  s[1] = static_cast<char>(v >> 8);
  return s;
}

std::string Le32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return s;
}

std::string RecordHeader(int32_t position, int32_t length, int32_t extra, int32_t file_id) {
  return Le32(position) + Le32(length) + Le32(extra) + Le32(file_id);
}

std::string IndexEntryBytes(int32_t offset, int32_t length, int32_t extra) {
  return Le32(offset) + Le32(length) + Le32(extra);
}

std::string BzipCompress(const std::string& data) {
  // Room for bzip2's worst case: 1000 bytes get 1000 + 10 + 600 = 1610. The call replaces dest_len
  // with the size really used.
  unsigned int dest_len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::vector<char> dest(dest_len);
  int rc = BZ2_bzBuffToBuffCompress(dest.data(), &dest_len, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), 9, 0, 30);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed");
  return std::string(dest.data(), dest_len);
}

std::string MakePatchFile(const std::string& records, int64_t total_size, const std::string& signature) {
  // Zero counts as a given size, so a trailer can disagree with the records.
  int32_t total = static_cast<int32_t>(total_size >= 0 ? total_size : static_cast<int64_t>(records.size()));
  return signature + BzipCompress(records) + Le32(total);
}

}  // namespace kel::test
