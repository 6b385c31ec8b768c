// Failures of the patcher are exceptions that carry the system's own message text
// (Windows-1252 bytes), the text that the run shows in its message list.
#pragma once
#include <exception>
#include <string>

namespace kel {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Input/output failure of a file operation ("File access denied", "Disk full", "I/O error %d").
class EInOutError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace kel
