#include "run/config.h"

#include "platform/exception.h"
#include "platform/files.h"
#include "platform/numbers.h"

namespace kel {

TConfig* Config = nullptr;

namespace {

// The writer's escapes: enough for the reader to give the text back unchanged.
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // A text a&lt;b is written as a&amp;lt;b; with a bare & the scanner would read it back as
      // a<b.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

TConfig::TConfig() = default;

TConfig::~TConfig() { Clear(); }

void TConfig::LoadFromFile(const std::string& path) {
  // Recorded before the read, so a missing file still becomes the target of the next write.
  FConfigFile = path;
  FScanner.SetFilename(path);
  FScanner.OnEmptyTag = [this](const std::string& tag_name, const TAttrList& attributes) {
    HandleEmptyTag(tag_name, attributes);
  };
  FScanner.Execute();
}

void TConfig::HandleEmptyTag(const std::string& tag_name, const TAttrList& attributes) {
  if (tag_name != "config") return;
  const TAttr* key = attributes.Node("key");
  const TAttr* value = attributes.Node("value");
  // An element lacking either attribute is dropped, and the next save leaves it out of the file;
  // an empty value is kept.
  if (key == nullptr || value == nullptr) return;
  FItems.push_back(std::make_unique<TPair>(TPair{key->Value, value->Value}));
}

std::string TConfig::ToText() const {
  // No XML declaration is written, so the next load takes the bytes as they are instead of
  // converting them from UTF-8.
  std::string text = "<configuration>\r\n";
  for (const auto& item : FItems) {
    text += "<config key=\"" + Escape(item->Key) + "\" value=\"" + Escape(item->Value) + "\" />\r\n";
  }
  text += "</configuration>\r\n";
  return text;
}

void TConfig::SaveToFile(const std::string& path) {
  FConfigFile = path;
  if (path.empty()) throw Exception("No configuration file to write to");
  WriteFileAtomically(path, ToText());
}

std::string TConfig::ReadString(const std::string& key) const {
  const TPair* entry = FindEntry(key);
  return entry ? entry->Value : std::string();
}

int32_t TConfig::ReadInteger(const std::string& key) const {
  return TryStrToInt(ReadString(key)).value_or(0);
}

void TConfig::WriteString(const std::string& key, const std::string& value) {
  if (TPair* entry = FindEntry(key)) {
    entry->Value = value;
  } else {
    FItems.push_back(std::make_unique<TPair>(TPair{key, value}));
  }
  // When this throws, the new value stays in the list and later reads return it.
  SaveToFile(FConfigFile);
}

void TConfig::WriteInteger(const std::string& key, int32_t value) { WriteString(key, IntToStr(value)); }

TPair* TConfig::FindEntry(const std::string& key) {
  for (const auto& item : FItems) {
    if (item->Key == key) return item.get();
  }
  return nullptr;
}

const TPair* TConfig::FindEntry(const std::string& key) const {
  for (const auto& item : FItems) {
    if (item->Key == key) return item.get();
  }
  return nullptr;
}

void TConfig::Clear() { FItems.clear(); }

const char* const kNoGameFolderMessage =
    "No game folder is chosen: nothing is patched and the client is not started. The patcher asks for the "
    "folder at its next start.";

bool NoGameFolder(const std::string& uo_path) { return uo_path.empty() || uo_path == "\\" || uo_path == "/"; }

std::string GameFolder(const TConfig& config) {
  std::string folder = config.ReadString("UOPath");
  if (NoGameFolder(folder)) return "";
  if (!IsPathSeparator(folder.back())) folder += '/';
  return folder;
}

}  // namespace kel
