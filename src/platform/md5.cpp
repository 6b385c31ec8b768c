/*
 * Computes MD5 digests of files and strings and writes digests as hexadecimal text. Both digest
 * functions drive an Md5Context in the same order: construction starts the computation, Update
 * feeds it bytes in one or more pieces, and Final ends it, so a context serves one digest only.
 * Failures of the library or of file access surface as exceptions.
 */
#include "platform/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/exception.h"
#include "platform/files.h"

namespace kel {

namespace {

// An MD5 computation over OpenSSL's EVP interface.
class Md5Context {
 public:
  Md5Context() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // The null test comes first, so that EVP_DigestInit_ex never gets a context that could not be
    // allocated.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) throw Exception("MD5 is not available");
  }
  void Update(const void* data, size_t length) {
    if (length > 0 && EVP_DigestUpdate(ctx_.get(), data, length) != 1) throw Exception("MD5 computation failed");
  }
  TMD5Digest Final() {
    TMD5Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size()) {
      throw Exception("MD5 computation failed");
    }
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

}  // namespace

TMD5Digest Md5OfFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  // open with O_RDONLY succeeds on a folder, so folders are sorted out here and end in the same
  // exception as a missing file.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) throw Exception("Cannot open file " + path);
  // From here on the descriptor is closed on every way out, also when Md5Context or the read loop
  // throws.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  Md5Context md5;
  std::unique_ptr<char[]> chunk(new char[64 * 1024]);
  for (;;) {
    ssize_t n = ::read(fd, chunk.get(), 64 * 1024);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EInOutError(IoErrorMessage(errno));
    if (n == 0) break;
    md5.Update(chunk.get(), static_cast<size_t>(n));
  }
  return md5.Final();
}

TMD5Digest Md5OfString(const std::string& bytes) {
  Md5Context md5;
  md5.Update(bytes.data(), bytes.size());
  return md5.Final();
}

std::string Md5ToHex(const TMD5Digest& digest) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(32);
  for (uint8_t byte : digest) {
    // High half first: the byte 0x3C gives "3C".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace kel
