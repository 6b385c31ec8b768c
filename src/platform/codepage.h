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
// True when text is well-formed UTF-8 (plain ASCII included).
bool IsValidUtf8(const std::string& text);
// The UTF-8 text with the capital letters of ASCII and Windows-1252 made small, so that
// two file names can be compared without regard to letter case as Windows compares them;
// every other character, and bytes that are not UTF-8, stay as they are.
std::string FoldLetterCase(const std::string& utf8);

}  // namespace kel
