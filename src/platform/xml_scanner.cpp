#include "platform/xml_scanner.h"

#include <algorithm>
#include <cstring>

#include "platform/codepage.h"
#include "platform/md5.h"
#include "platform/exception.h"
#include "platform/files.h"

namespace kel {

const TAttr* TAttrList::Node(const std::string& name) const {
  for (const TAttr& attr : Items) {
    if (attr.Name == name) return &attr;
  }
  return nullptr;
}

void TXmlScanner::SetFilename(const std::string& path) {
  try {
    text_ = ReadWholeFile(path);
  } catch (const Exception&) {
    text_.clear();  // an unreadable file is an empty document
  }
}

void TXmlScanner::SetText(const std::string& text) { text_ = text; }

namespace {

constexpr size_t kMaxReferenceLength = 12;  // "&#x0010FFFF;" is the longest that counts

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool EndsName(char c) { return IsBlank(c) || std::strchr("/>=<\"'", c) != nullptr; }


// The code point of a numeric reference body ("#65", "#x41"); false when it is not one.
bool ParseCharReference(const std::string& body, uint32_t* code) {
  if (body.size() < 2 || body[0] != '#') return false;
  bool hex = body[1] == 'x' || body[1] == 'X';
  size_t i = hex ? 2 : 1;
  if (i >= body.size()) return false;
  uint32_t value = 0;
  for (; i < body.size(); ++i) {
    char c = body[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0x10FFFF) return false;
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *code = value;
  return true;
}

// The bytes of one entity or character reference body; false for an unknown one.
bool ResolveReference(const std::string& body, std::string* out) {
  if (body == "lt") *out = "<";
  else if (body == "gt") *out = ">";
  else if (body == "amp") *out = "&";
  else if (body == "apos") *out = "'";
  else if (body == "quot") *out = "\"";
  else {
    uint32_t code;
    if (!ParseCharReference(body, &code)) return false;
    if (code <= 0xFF) {
      *out = std::string(1, static_cast<char>(code));
    } else {
      std::string utf8;
      AppendUtf8(code, &utf8);
      *out = Utf8ToCp1252(utf8);
    }
  }
  return true;
}

// One pass over a document; see TXmlScanner.
class Scan {
 public:
  Scan(const std::string& text, const TXmlScanner::EmptyTagHandler& handler) : t_(text), handler_(handler) {}

  void Run() {
    size_t i = ReadDeclaration();
    while (i < t_.size()) {
      size_t lt = t_.find('<', i);
      if (lt == std::string::npos) return;
      i = Step(lt);
    }
  }

 private:
  bool At(size_t i, const char* prefix) const { return t_.compare(i, std::strlen(prefix), prefix) == 0; }

  // Skips a byte-order mark and decides from the XML declaration whether values are UTF-8.
  size_t ReadDeclaration() {
    size_t start = 0;
    if (At(0, "\xEF\xBB\xBF")) {
      start = 3;
      utf8_ = true;
    }
    if (!At(start, "<?xml") || start + 5 >= t_.size() || !(IsBlank(t_[start + 5]) || t_[start + 5] == '?')) {
      return start;
    }
    size_t end = t_.find("?>", start);
    std::string declaration = t_.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t p = declaration.find("encoding");
    if (p == std::string::npos) {
      utf8_ = true;
      return start;
    }
    p += 8;
    while (p < declaration.size() && IsBlank(declaration[p])) ++p;
    if (p < declaration.size() && declaration[p] == '=') ++p;
    while (p < declaration.size() && IsBlank(declaration[p])) ++p;
    std::string encoding;
    if (p < declaration.size() && (declaration[p] == '"' || declaration[p] == '\'')) {
      size_t close = declaration.find(declaration[p], p + 1);
      if (close != std::string::npos) encoding = declaration.substr(p + 1, close - p - 1);
    }
    utf8_ = utf8_ || LowerCase(encoding) == "utf-8";
    return start;
  }

  // Handles the markup that begins at t_[i] == '<'; returns where scanning goes on.
  size_t Step(size_t i) {
    if (At(i, "<!--")) return After(t_.find("-->", i + 4), 3);
    if (At(i, "<![CDATA[")) return After(t_.find("]]>", i + 9), 3);
    if (At(i, "<!")) return SkipDeclaration(i + 2);
    if (At(i, "<?")) return After(t_.find("?>", i + 2), 2);
    if (At(i, "</")) return SkipToTagEnd(i + 2);
    return ParseTag(i);
  }

  size_t After(size_t found, size_t length) const {
    return found == std::string::npos ? t_.size() : found + length;
  }

  // Past the next ">", or at the next "<" when one comes first (the tag was broken off).
  size_t SkipToTagEnd(size_t j) const {
    size_t p = t_.find_first_of("<>", j);
    if (p == std::string::npos) return t_.size();
    return t_[p] == '>' ? p + 1 : p;
  }

  // A DOCTYPE or other "<!" declaration, with its quoted texts and internal subset.
  size_t SkipDeclaration(size_t j) const {
    int depth = 0;
    while (j < t_.size()) {
      char c = t_[j];
      if (c == '"' || c == '\'') {
        j = After(t_.find(c, j + 1), 1);
      } else if (At(j, "<!--")) {
        j = After(t_.find("-->", j + 4), 3);
      } else if (c == '[') {
        ++depth, ++j;
      } else if (c == ']') {
        if (depth > 0) --depth;
        ++j;
      } else if (c == '>' && depth == 0) {
        return j + 1;
      } else {
        ++j;
      }
    }
    return j;
  }

  size_t SkipBlanks(size_t j) const {
    while (j < t_.size() && IsBlank(t_[j])) ++j;
    return j;
  }

  size_t NameEnd(size_t j) const {
    while (j < t_.size() && !EndsName(t_[j])) ++j;
    return j;
  }

  // A start or empty-element tag; only the empty-element form is reported.
  size_t ParseTag(size_t i) {
    size_t j = NameEnd(i + 1);
    if (j == i + 1) return i + 1;  // a lone "<"
    std::string name = Text(t_.substr(i + 1, j - i - 1));
    TAttrList attributes;
    for (;;) {
      j = SkipBlanks(j);
      if (j >= t_.size()) return j;
      char c = t_[j];
      if (c == '>') return j + 1;
      if (c == '<') return j;
      if (c == '/') {
        if (j + 1 < t_.size() && t_[j + 1] == '>') {
          if (handler_) handler_(name, attributes);
          return j + 2;
        }
        ++j;
        continue;
      }
      size_t name_end = NameEnd(j);
      if (name_end == j) return SkipToTagEnd(j);
      std::string attribute = Text(t_.substr(j, name_end - j));
      j = SkipBlanks(name_end);
      if (j >= t_.size() || t_[j] != '=') return SkipToTagEnd(j);
      j = SkipBlanks(j + 1);
      if (j >= t_.size() || (t_[j] != '"' && t_[j] != '\'')) return SkipToTagEnd(j);
      size_t close = t_.find(t_[j], j + 1);
      if (close == std::string::npos) return t_.size();
      attributes.Items.push_back({attribute, Value(j + 1, close)});
      j = close + 1;
    }
  }

  // Bytes of the document in the code page of the program.
  std::string Text(const std::string& bytes) const {
    if (!utf8_) return bytes;
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) >= 0x80) return Utf8ToCp1252(bytes);
    }
    return bytes;
  }

  // An attribute value with references replaced and each tab, CR and LF as a blank.
  // References give their character as it is; only the literal characters are normalised.
  std::string Value(size_t begin, size_t end) const {
    std::string out;
    std::string run;  // literal bytes not yet converted
    for (size_t p = begin; p < end;) {
      char c = t_[p];
      if (c == '&') {
        size_t limit = std::min(end, p + 1 + kMaxReferenceLength);
        size_t semicolon = p + 1;
        while (semicolon < limit && t_[semicolon] != ';') ++semicolon;
        std::string resolved;
        if (semicolon < limit &&
            ResolveReference(t_.substr(p + 1, semicolon - p - 1), &resolved)) {
          out += Text(run);
          run.clear();
          out += resolved;
          p = semicolon + 1;
          continue;
        }
      }
      run.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
      ++p;
    }
    return out + Text(run);
  }

  const std::string& t_;
  const TXmlScanner::EmptyTagHandler& handler_;
  bool utf8_ = false;
};

}  // namespace

void TXmlScanner::Execute() {
  // The handler may load another document into this scanner; the scan keeps its own copy.
  std::string text = text_;
  EmptyTagHandler handler = OnEmptyTag;
  Scan(text, handler).Run();
}

}  // namespace kel
