#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>

namespace kel {

namespace {

// One iconv conversion descriptor per thread and direction, opened on first use.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts from in[*pos] on until the end or the first byte iconv refuses; *pos is
  // advanced past what was converted. Returns false when it stopped at a refused byte.
  bool Run(const std::string& in, size_t* pos, std::string* out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char chunk[4096];
    while (*pos < in.size()) {
      char* src = const_cast<char*>(in.data()) + *pos;
      size_t src_left = in.size() - *pos;
      char* dst = chunk;
      size_t dst_left = sizeof chunk;
      size_t result = iconv(cd_, &src, &src_left, &dst, &dst_left);
      int error = errno;
      out->append(chunk, static_cast<size_t>(dst - chunk));
      *pos = in.size() - src_left;
      if (result != static_cast<size_t>(-1)) continue;
      if (error == E2BIG) continue;
      return false;  // EILSEQ or EINVAL at *pos
    }
    return true;
  }

 private:
  iconv_t cd_;
};


// Length and code point of a well-formed UTF-8 sequence at text[pos]; 0 when it is not one.
size_t DecodeUtf8(const std::string& text, size_t pos, uint32_t* code) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || pos + length > text.size()) return 0;
  uint32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

// The five bytes that Windows-1252 leaves undefined travel as the C1 controls of the same
// number, so that they survive a round trip.
bool IsUndefinedCp1252(uint32_t code) {
  return code == 0x81 || code == 0x8D || code == 0x8F || code == 0x90 || code == 0x9D;
}

}  // namespace

void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool IsValidUtf8(const std::string& text) {
  for (size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    uint32_t code = 0;
    const size_t length = DecodeUtf8(text, pos, &code);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

namespace {

// The small letter of a capital of ASCII or Windows-1252; any other code point unchanged.
uint32_t SmallLetter(uint32_t code) {
  if (code >= 'A' && code <= 'Z') return code + 0x20;
  if (code >= 0xC0 && code <= 0xDE && code != 0xD7) return code + 0x20;
  switch (code) {
    case 0x0160: return 0x0161;  // S with caron
    case 0x0152: return 0x0153;  // OE
    case 0x017D: return 0x017E;  // Z with caron
    case 0x0178: return 0x00FF;  // Y with diaeresis
    default: return code;
  }
}

}  // namespace

std::string FoldLetterCase(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const unsigned char byte = static_cast<unsigned char>(utf8[pos]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(SmallLetter(byte)));
      ++pos;
      continue;
    }
    uint32_t code = 0;
    const size_t length = DecodeUtf8(utf8, pos, &code);
    if (length == 0) {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    AppendUtf8(SmallLetter(code), &out);
    pos += length;
  }
  return out;
}

std::string Cp1252ToUtf8(const std::string& text) {
  thread_local Converter converter("UTF-8", "WINDOWS-1252");
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  size_t pos = 0;
  while (pos < text.size()) {
    if (converter.Ok() && converter.Run(text, &pos, &out)) break;
    // A byte iconv refuses (or no iconv at all): taken as the character of the same number.
    AppendUtf8(static_cast<unsigned char>(text[pos]), &out);
    ++pos;
  }
  return out;
}

std::string Utf8ToCp1252(const std::string& text) {
  thread_local Converter converter("WINDOWS-1252", "UTF-8");
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (converter.Ok() && converter.Run(text, &pos, &out)) break;
    uint32_t code = 0;
    size_t length = DecodeUtf8(text, pos, &code);
    if (length == 0) {
      out.push_back('?');
      ++pos;
      continue;
    }
    if (code < 0x80 || IsUndefinedCp1252(code)) {
      out.push_back(static_cast<char>(code));
    } else if (!converter.Ok() && code <= 0xFF && code >= 0xA0) {
      out.push_back(static_cast<char>(code));
    } else {
      out.push_back('?');
    }
    pos += length;
  }
  return out;
}

}  // namespace kel
