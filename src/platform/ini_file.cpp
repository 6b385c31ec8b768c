#include "platform/ini_file.h"

#include <sys/stat.h>

#include "platform/exception.h"
#include "platform/files.h"
#include "platform/numbers.h"

namespace kel {

namespace {

constexpr size_t kMaxValueLength = 2047;

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Lines ended by CR LF, LF or CR; a final line without an end counts too.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// One line of a profile file as the profile functions see it.
struct ProfileLine {
  enum Kind { kOther, kSection, kKey } kind = kOther;
  std::string name;   // section or key name, trimmed
  std::string value;  // the text behind the "=" of a key line, untouched
};

ProfileLine Classify(const std::string& line) {
  ProfileLine parsed;
  std::string text = Trim(line);
  if (text.empty() || text[0] == ';') return parsed;
  if (text[0] == '[') {
    size_t close = text.find(']');
    parsed.kind = ProfileLine::kSection;
    parsed.name = Trim(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return parsed;
  }
  size_t equals = text.find('=');
  if (equals == std::string::npos) return parsed;
  parsed.kind = ProfileLine::kKey;
  parsed.name = Trim(text.substr(0, equals));
  parsed.value = text.substr(equals + 1);
  return parsed;
}

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// The stored form of a value: trimmed, one pair of enclosing quotes removed, cut to length.
std::string DecodeValue(const std::string& raw) {
  std::string value = Trim(raw);
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.size() > kMaxValueLength) value.resize(kMaxValueLength);
  return value;
}

// The text written for a value. Line breaks would split the line, so they become blanks;
// a value with blanks at its ends (or one that looks quoted) is put in quotes so that
// reading it back gives it unchanged.
std::string EncodeValue(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  bool edge_blank = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                       value.back() == ' ' || value.back() == '\t');
  bool looks_quoted = value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0];
  return edge_blank || looks_quoted ? "\"" + value + "\"" : value;
}

std::string CleanName(std::string name) {
  for (char& c : name) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return Trim(name);
}

// Index of the first key line named key in a section named section; -1 when there is none.
long FindKey(const std::vector<std::string>& lines, const std::string& section, const std::string& key) {
  std::string wanted_section = Lower(Trim(section));
  std::string wanted_key = Lower(Trim(key));
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    ProfileLine line = Classify(lines[i]);
    if (line.kind == ProfileLine::kSection) {
      inside = Lower(line.name) == wanted_section;
    } else if (inside && line.kind == ProfileLine::kKey && Lower(line.name) == wanted_key) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

std::vector<std::string> LinesOf(const std::string& path) {
  try {
    return SplitLines(ReadWholeFile(path));
  } catch (const Exception&) {
    return {};
  }
}

// The lines of a file about to be rewritten; an existing file that cannot be read is not
// replaced by a file without its lines.
std::vector<std::string> LinesForRewrite(const std::string& path) {
  if (!FileExists(path)) return {};
  try {
    return SplitLines(ReadWholeFile(path));
  } catch (const Exception&) {
    throw Exception("Unable to write to " + path);
  }
}

// Sets key in section: replaces the first key line of that name, or adds a line at the end
// of the first section of that name, or adds the section at the end of the file.
void SetKey(std::vector<std::string>& lines, const std::string& section, const std::string& key,
            const std::string& value) {
  long found = FindKey(lines, section, key);
  if (found >= 0) {
    ProfileLine line = Classify(lines[static_cast<size_t>(found)]);
    lines[static_cast<size_t>(found)] = line.name + "=" + EncodeValue(value);
    return;
  }
  std::string new_line = CleanName(key) + "=" + EncodeValue(value);
  long header = -1;
  long last_key = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    ProfileLine line = Classify(lines[i]);
    if (line.kind == ProfileLine::kSection) {
      if (header >= 0) break;
      if (SameName(line.name, Trim(section))) header = last_key = static_cast<long>(i);
    } else if (header >= 0 && line.kind == ProfileLine::kKey) {
      last_key = static_cast<long>(i);
    }
  }
  if (header < 0) {
    lines.push_back("[" + CleanName(section) + "]");
    lines.push_back(new_line);
    return;
  }
  lines.insert(lines.begin() + last_key + 1, new_line);
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  try {
    WriteFileAtomically(path, text);
  } catch (const Exception&) {
    throw Exception("Unable to write to " + path);
  }
}

}  // namespace

struct TIniFile::Cache {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
  // lower-case section -> lower-case key -> decoded value; the first key of a name wins
  std::map<std::string, std::map<std::string, std::string>> values;
};

TIniFile::TIniFile(std::string path) : path_(std::move(path)), cache_(std::make_unique<Cache>()) {}
TIniFile::~TIniFile() = default;

const TIniFile::Cache& TIniFile::Parsed() const {
  struct stat st {};
  bool exists = stat(NativePath(path_).c_str(), &st) == 0;
  Cache& c = *cache_;
  if (c.valid && exists && c.device == st.st_dev && c.inode == st.st_ino && c.size == st.st_size &&
      c.modified.tv_sec == st.st_mtim.tv_sec && c.modified.tv_nsec == st.st_mtim.tv_nsec)
    return c;
  c = Cache();
  std::string section;
  bool have_section = false;
  for (const std::string& text : exists ? LinesOf(path_) : std::vector<std::string>()) {
    ProfileLine line = Classify(text);
    if (line.kind == ProfileLine::kSection) {
      section = Lower(line.name);
      have_section = true;
    } else if (have_section && line.kind == ProfileLine::kKey) {
      c.values[section].emplace(Lower(line.name), DecodeValue(line.value));
    }
  }
  if (exists) {
    c.valid = true;
    c.device = st.st_dev;
    c.inode = st.st_ino;
    c.size = st.st_size;
    c.modified = st.st_mtim;
  }
  return c;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  const Cache& c = Parsed();
  auto s = c.values.find(Lower(Trim(section)));
  if (s == c.values.end()) return def;
  auto k = s->second.find(Lower(Trim(key)));
  return k == s->second.end() ? def : k->second;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
  const Cache& c = Parsed();
  auto s = c.values.find(Lower(Trim(section)));
  return s != c.values.end() && s->second.count(Lower(Trim(key))) > 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  std::vector<std::string> lines = LinesForRewrite(path_);
  SetKey(lines, section, key, value);
  WriteLines(path_, lines);
}

void TIniFile::WriteMissing(const std::string& section, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> lines = LinesForRewrite(path_);
  bool changed = false;
  for (const auto& pair : pairs) {
    if (FindKey(lines, section, pair.first) >= 0) continue;
    SetKey(lines, section, pair.first, pair.second);
    changed = true;
  }
  if (changed) WriteLines(path_, lines);
}

TMemIniFile::TMemIniFile(const std::string& path) {
  try {
    Parse(ReadWholeFile(path));
  } catch (const Exception&) {
    // a missing or unreadable file is an empty reader
  }
}

TMemIniFile TMemIniFile::FromText(const std::string& text) {
  TMemIniFile reader;
  reader.Parse(text);
  return reader;
}

void TMemIniFile::Parse(const std::string& text) {
  std::map<std::string, std::string>* current = nullptr;
  for (const std::string& raw : SplitLines(text)) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line[0] == '[' && line.back() == ']') {
      current = &sections_[Lower(Trim(line.substr(1, line.size() - 2)))];
      continue;
    }
    size_t equals = line.find('=');
    if (current == nullptr || equals == std::string::npos) continue;
    current->emplace(Lower(Trim(line.substr(0, equals))), Trim(line.substr(equals + 1)));
  }
}

std::string TMemIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return def;
  auto k = s->second.find(Lower(key));
  return k == s->second.end() ? def : k->second;
}

int32_t TMemIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
  auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return def;
  auto k = s->second.find(Lower(key));
  if (k == s->second.end()) return def;
  return TryStrToInt(k->second).value_or(def);
}

}  // namespace kel
