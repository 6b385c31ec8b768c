// The number syntax of the patcher's settings: leading blanks (character 32 only), then
// decimal digits with an optional sign, or a hexadecimal prefix ("$", "x", "X", "0x", "0X")
// and up to eight significant hex digits read as a 32-bit pattern. Nothing may follow.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kel {

std::optional<int32_t> TryStrToInt(const std::string& text);
inline int32_t StrToIntDef(const std::string& text, int32_t def) { return TryStrToInt(text).value_or(def); }
std::string IntToStr(int64_t value);

}  // namespace kel
