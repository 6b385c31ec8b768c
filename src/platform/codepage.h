// Windows-1252 <-> UTF-8. The patcher's texts are Windows-1252 bytes; windows want UTF-8.
#pragma once
#include <cstdint>
#include <string>

namespace kel {

std::string Cp1252ToUtf8(const std::string& text);
// Characters that Windows-1252 lacks become "?".
std::string Utf8ToCp1252(const std::string& text);
// Appends the UTF-8 bytes of one code point.
void AppendUtf8(uint32_t code, std::string* out);

}  // namespace kel
