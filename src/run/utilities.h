// Splitting of server texts into lines.
#pragma once
#include <string>
#include <vector>

namespace kel {

// Appends the pieces of text between the occurrences of separator to lines (lines already
// there remain) and returns lines. An empty separator is never found.
std::vector<std::string>& SplitString(const std::string& text, const std::string& separator,
                                      std::vector<std::string>& lines);

}  // namespace kel

namespace kel {

// Percent-encodes every byte except the unreserved characters of RFC 3986
// (A-Z a-z 0-9 - . _ ~), so that a value reaches a server's query as typed.
std::string PercentEncode(const std::string& value);
// Percent-encodes every byte that a path segment of a URL may not hold as it is (RFC 3986:
// all but the unreserved characters, the sub-delimiters, ":" and "@"), so that a file name
// from a server with a blank, a "#" or a byte above 127 is asked for under its own name.
std::string PercentEncodePathSegment(const std::string& name);

// The lines of a text: a line ends at CR LF, a lone LF or a lone CR; a NUL byte ends the text.
std::vector<std::string> TextLines(const std::string& text);

}  // namespace kel
