// An HTTP server inside the test process (cpp-httplib), listening on 127.0.0.1 on a free
// port with its own threads. It serves replies set per path, records every request as it
// arrived, and can misbehave on purpose: ignore a range, send slowly, stall, cut the
// connection before the announced length. It stops in its destructor; a transfer that it
// holds back (stall, slow body) ends at once then.
//
// Paths are the URL path as sent, with or without the leading "/" ("version.kel" and
// "/version.kel" name the same reply); a path without a reply gets 404.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kel::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What the server answers for one path.
struct HttpReply {
  static constexpr size_t kNever = static_cast<size_t>(-1);

  int status = 200;
  std::string body;
  HttpHeaders headers;  // sent as given, in order; a name may repeat ("Set-Cookie")
  std::string content_type = "application/octet-stream";

  // A 200 with a "Range: bytes=N-" request becomes 206 with "Content-Range" and the bytes
  // from N on (416 when N lies at or past the end). false: the range is ignored (200, all).
  bool honour_range = true;
  // "Transfer-Encoding: chunked", chunk_size body bytes per chunk.
  bool chunked = false;
  size_t chunk_size = 4096;
  // Waits this long before sending the status line and headers.
  int header_delay_ms = 0;
  // Closes the connection after this many body bytes; the full length is announced.
  size_t cut_after = kNever;
  // Not empty: sent as the Content-Length in place of the body's own length (which may
  // then be any text, e.g. a number too large for 64 bits); the body is sent whole and
  // the connection closed after it.
  std::string announced_length;
  // Pauses for stall_ms after this many body bytes (0: right after the headers).
  size_t stall_after = kNever;
  int stall_ms = 0;
  // Sends slow_bytes body bytes, then waits slow_interval_ms, until the body is sent.
  size_t slow_bytes = 0;
  int slow_interval_ms = 0;
  // Sends "Connection: close" and closes the connection after the response.
  bool close_connection = false;
};

// One request as it arrived.
struct HttpRequestRecord {
  std::string method;
  std::string target;  // path and query exactly as in the request line
  std::string path;    // the target up to "?", not decoded
  std::string query;   // the target after "?", not decoded; empty when none
  HttpHeaders headers;
  HttpHeaders params;  // the query's parameters, decoded
  int remote_port = 0;  // the client's port: equal for requests on one kept connection

  // The first header or parameter of that name (headers compared without regard to
  // case); empty when none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  std::string Param(const std::string& name) const;
};

using HttpHandler = std::function<HttpReply(const HttpRequestRecord&)>;

// A certificate and its private key (PEM files) for a server that speaks https.
struct HttpsFiles {
  std::string cert_file, key_file;
};

class HttpServer {
 public:
  // Listens before it returns. Throws std::runtime_error when no port can be bound.
  HttpServer();
  // The same over TLS; BaseUrl then begins with "https://".
  explicit HttpServer(const HttpsFiles& tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT/" ("https://..." for a TLS server)
  std::string BaseUrl() const;

  // A 200 reply with these bytes.
  void SetFile(const std::string& path, std::string bytes);
  void SetReply(const std::string& path, HttpReply reply);
  // A redirect (301, 302, 303, 307 or 308) to location, absolute or relative.
  void SetRedirect(const std::string& path, const std::string& location, int status = 302);
  // An error status with a short text body.
  void SetStatus(const std::string& path, int status);
  // The reply is made for each request by handler (on a server thread).
  void SetHandler(const std::string& path, HttpHandler handler);
  void Remove(const std::string& path);

  std::vector<HttpRequestRecord> Requests() const;
  std::vector<HttpRequestRecord> RequestsFor(const std::string& path) const;
  void ClearRequests();

 private:
  struct Impl;
  void Start();

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace kel::test
