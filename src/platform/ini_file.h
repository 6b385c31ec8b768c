// INI files. TIniFile is the profile-file interface on "language.ini": every call reads
// or rewrites the file, key and section names compare without regard to case, values are
// read up to 2047 characters. TMemIniFile reads a server file once into memory.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kel {

class TIniFile {
 public:
  explicit TIniFile(std::string path);
  ~TIniFile();
  const std::string& FileName() const { return path_; }

  // The value of the key in the section, or def when the file, section or key is missing.
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  // Adds the key or replaces its value; creates the file and the section when missing.
  // Throws Exception("Unable to write to " + path) when the file cannot be written.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Adds every (key, value) pair whose key the section lacks, in order, with one rewrite of
  // the file; writes nothing when none is missing. Throws like WriteString.
  void WriteMissing(const std::string& section, const std::vector<std::pair<std::string, std::string>>& pairs);

 private:
  struct Cache;
  // The parsed file of the last read, used again while the file's identity, size and
  // modification time are unchanged; so every lookup still sees the file as it is now.
  const Cache& Parsed() const;

  std::string path_;
  mutable std::unique_ptr<Cache> cache_;
};

class TMemIniFile {
 public:
  // Reads the whole file; a missing file gives an empty reader. Lines are trimmed; empty
  // lines and lines that begin with ";" are skipped; "[name]" opens a section; other lines
  // split at their first "=" into a trimmed key and value.
  explicit TMemIniFile(const std::string& path);
  static TMemIniFile FromText(const std::string& text);

  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // A value that is missing or not a number gives def.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;

 private:
  TMemIniFile() = default;
  void Parse(const std::string& text);
  // lower-case section -> (lower-case key -> value); the first of duplicate keys wins
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

}  // namespace kel
