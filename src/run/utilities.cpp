/*
 * Cuts a text at each occurrence of a separator and keeps empty pieces.
 */
#include "run/utilities.h"

namespace kel {

std::vector<std::string>& SplitString(const std::string& text, const std::string& separator,
                                      std::vector<std::string>& lines) {
  // find would match an empty separator at every position without advancing, and the loop would
  // never end.
  if (separator.empty()) {
    lines.push_back(text);
    return lines;
  }
  size_t start = 0;
  for (;;) {
    size_t found = text.find(separator, start);
    if (found == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

}  // namespace kel
