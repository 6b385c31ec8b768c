// MD5 digests (RFC 1321) over OpenSSL's EVP interface.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace kel {

using TMD5Digest = std::array<uint8_t, 16>;

// Digest of a whole file read from its start; throws "Cannot open file %s".
TMD5Digest Md5OfFile(const std::string& path);
TMD5Digest Md5OfString(const std::string& bytes);
// 32 upper-case hexadecimal digits.
std::string Md5ToHex(const TMD5Digest& digest);
// ASCII lower-casing, as the run compares digests.
std::string LowerCase(std::string text);

}  // namespace kel
