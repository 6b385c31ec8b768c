/*
 * Encodes names and values for use in URLs and cuts a text into its lines. Both encoders share one
 * byte loop and differ only in the predicate that decides which bytes stay as they are.
 */
#include "run/utilities.h"

namespace kel {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool IsSegmentCharacter(unsigned char c) {
  static const std::string kSubDelimsColonAt = "!$&'()*+,;=:@";
  return IsUnreserved(c) || (c != 0 && kSubDelimsColonAt.find(static_cast<char>(c)) != std::string::npos);
}

std::string EncodeExcept(const std::string& value, bool (*keep)(unsigned char)) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so a byte above 127 still gives two indexes from 0 to 15: 0xE4 becomes %E4,
      // a blank becomes %20.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(const std::string& value) { return EncodeExcept(value, IsUnreserved); }

std::string PercentEncodePathSegment(const std::string& name) { return EncodeExcept(name, IsSegmentCharacter); }

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;  // a line has begun that no line end closed yet
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') break;
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
      // Steps over the LF of a CR LF pair, which would otherwise add an empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
      open = true;
    }
  }
  // Keeps a last line without a line end; "a\r\n" gives one line, not two.
  if (open) lines.push_back(line);
  return lines;
}

}  // namespace kel
