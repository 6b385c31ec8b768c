// A lenient scanner for small XML files such as config.xml. It reports every empty-element
// tag ("<name ... />") with its attributes, in document order, and never fails: a missing
// file is an empty document and text that is not well formed is skipped.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace kel {

struct TAttr {
  std::string Name;
  std::string Value;  // decoded: entity and character references replaced, tab/CR/LF as blanks
};

class TAttrList {
 public:
  // The attribute of exactly that name (case-sensitive), or nullptr.
  const TAttr* Node(const std::string& name) const;
  std::vector<TAttr> Items;
};

class TXmlScanner {
 public:
  using EmptyTagHandler = std::function<void(const std::string& tag_name, const TAttrList& attributes)>;

  // Reads the named file into the scanner; an unreadable file gives an empty document.
  void SetFilename(const std::string& path);
  void SetText(const std::string& text);
  // Scans the document from its start to its end, calling OnEmptyTag for each empty-element tag.
  // Values of a document declared as UTF-8 (or without a declared encoding) are converted to
  // Windows-1252; a document without a declaration is taken byte for byte.
  void Execute();

  EmptyTagHandler OnEmptyTag;

 private:
  std::string text_;
};

}  // namespace kel
