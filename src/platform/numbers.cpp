/*
 * Turns the text of a setting into a 32-bit integer, and an integer into text. TryStrToInt skips
 * blanks, judges the prefix and hands the index behind it to ParseHex or ParseDecimal, which give
 * no value when nothing is left, a foreign character appears or the number is too large.
 */
#include "platform/numbers.h"

namespace kel {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Hex digits from i to the end: up to eight significant ones, read as a 32-bit pattern.
std::optional<int32_t> ParseHex(const std::string& text, size_t i) {
  if (i >= text.size()) return std::nullopt;
  uint32_t value = 0;
  int significant = 0;
  for (; i < text.size(); ++i) {
    int digit = HexValue(text[i]);
    if (digit < 0) return std::nullopt;
    if (value == 0 && digit == 0) continue;  // leading zeros
    // Leading zeros are not counted: "$00FFFFFFFF" has eight significant digits and gives -1,
    // "$100000000" has nine and gives no value.
    if (++significant > 8) return std::nullopt;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return static_cast<int32_t>(value);
}

std::optional<int32_t> ParseDecimal(const std::string& text, size_t i, bool negative) {
  if (i >= text.size()) return std::nullopt;
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Testing after each digit keeps value so small that the next multiplication by ten cannot
    // overflow 64 bits, however long the text is.
    if (value > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

std::optional<int32_t> TryStrToInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size()) return std::nullopt;
  char c = text[i];
  if (c == '$' || c == 'x' || c == 'X') return ParseHex(text, i + 1);
  if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) return ParseHex(text, i + 2);
  if (c == '+' || c == '-') return ParseDecimal(text, i + 1, c == '-');
  return ParseDecimal(text, i, false);
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

}  // namespace kel
