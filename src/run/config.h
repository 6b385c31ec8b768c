// The configuration store: the patcher's local settings and state, a list of key/value
// texts loaded from "config.xml". Keys compare exactly; the first of duplicate keys is the
// one read and written. Every write rewrites the whole file at once (through a temporary
// file, so a crash or a full disk never leaves it empty or half written).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/xml_scanner.h"

namespace kel {

struct TPair {
  std::string Key;
  std::string Value;
};

class TConfig {
 public:
  TConfig();
  ~TConfig();

  // Appends the accepted config elements of the file behind the entries already held.
  // A missing or unreadable file adds nothing and raises nothing.
  void LoadFromFile(const std::string& path);
  void HandleEmptyTag(const std::string& tag_name, const TAttrList& attributes);
  // Writes the whole store to path; throws EInOutError with the platform's message.
  void SaveToFile(const std::string& path);

  std::string ReadString(const std::string& key) const;
  // 0 when the key is missing or its value is not a number.
  int32_t ReadInteger(const std::string& key) const;
  // Set the first entry (or append one) and save to the file last loaded or saved.
  void WriteString(const std::string& key, const std::string& value);
  void WriteInteger(const std::string& key, int32_t value);

  TPair* FindEntry(const std::string& key);
  const TPair* FindEntry(const std::string& key) const;
  void Clear();
  const std::vector<std::unique_ptr<TPair>>& Items() const { return FItems; }
  const std::string& ConfigFile() const { return FConfigFile; }

  // The file's text for the store's entries, as SaveToFile writes it.
  std::string ToText() const;

 private:
  std::vector<std::unique_ptr<TPair>> FItems;
  TXmlScanner FScanner;
  std::string FConfigFile;
};

// The one store of a call of the entry; created and destroyed by it.
extern TConfig* Config;

// True when UOPath names no game folder: empty, exactly "\" or exactly "/".
bool NoGameFolder(const std::string& uo_path);
// The game folder that UOPath names, ending in a separator so that names below it can be
// joined to it (a value edited by hand may lack its final separator); empty when
// NoGameFolder.
std::string GameFolder(const TConfig& config);
// The line with which a run ends that needs a game folder and has none.
extern const char* const kNoGameFolderMessage;

}  // namespace kel
