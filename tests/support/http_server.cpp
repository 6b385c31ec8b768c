// The test HTTP server over cpp-httplib. httplib's own range handling is switched off
// (the ranges of each request are cleared before routing) so that a reply decides itself
// whether to honour a range. Bodies are sent through content providers from one shared
// copy, so a large file is not copied per request, and so that the faults (cut, stall,
// slow) can be placed at exact byte positions.
#include "support/http_server.h"

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kel::test {
namespace {

constexpr size_t kPiece = 1 << 20;  // the most a provider writes at once

// The sizes are compared first because std::equal with three iterators would read past the end of
// a shorter b. The casts keep bytes above 127 from reaching tolower as negative values, which is
// undefined.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Both maps are keyed by this form, since a request's path arrives with its slash: "version.kel"
// becomes "/version.kel" and an empty path becomes "/".
std::string Normalize(const std::string& path) { return !path.empty() && path[0] == '/' ? path : "/" + path; }

const char* ReasonFor(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The start N of "bytes=N-" (or "bytes=N-M"); -1 when the request has no usable range.
long long RangeStart(const HttpRequestRecord& request) {
  std::string range = request.Header("Range");
  if (range.compare(0, 6, "bytes=") != 0) return -1;
  char* end = nullptr;
  // "bytes=100-" gives 100, and so does "bytes=100-199": the end M is ignored, and the reply runs
  // to the end of the body. "bytes=-500" gives -1, because strtoll takes the minus as a sign and
  // no "-" follows the number.
  long long start = std::strtoll(range.c_str() + 6, &end, 10);
  if (end == range.c_str() + 6 || *end != '-' || start < 0) return -1;
  return start;
}

}  // namespace

std::string HttpRequestRecord::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (EqualNoCase(h.first, name)) return h.second;
  return std::string();
}

bool HttpRequestRecord::HasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (EqualNoCase(h.first, name)) return true;
  return false;
}

std::string HttpRequestRecord::Param(const std::string& name) const {
  for (const auto& p : params)
    if (p.first == name) return p.second;
  return std::string();
}

struct HttpServer::Impl {
  // Declared before server, so that it is already set when the reference is bound to *owned.
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server;
  std::thread thread;

  // Guards stopping, replies, handlers and requests, which the test and the server threads share.
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  // Shared and const: a response under way keeps its reply alive and unchanged when a test
  // replaces or removes the path.
  std::map<std::string, std::shared_ptr<const HttpReply>> replies;
  std::map<std::string, HttpHandler> handlers;
  std::vector<HttpRequestRecord> requests;

  explicit Impl(std::unique_ptr<httplib::Server> s) : owned(std::move(s)), server(*owned) {}

  // Waits ms milliseconds; false when the server stops meanwhile.
  bool Wait(int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's last value, so a timeout gives true here and a stop gives
    // false. The predicate is tested before sleeping, so every wait begun after the stop ends at
    // once.
    return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }

  static HttpRequestRecord Record(const httplib::Request& req) {
    HttpRequestRecord r;
    r.method = req.method;
    r.target = req.target;
    size_t q = req.target.find('?');
    // Without a "?" q is npos and substr takes the whole target. "/a?x=1" gives the path "/a" and
    // the query "x=1".
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& h : req.headers) r.headers.emplace_back(h.first, h.second);
    for (const auto& p : req.params) r.params.emplace_back(p.first, p.second);
    r.remote_port = req.remote_port;
    return r;
  }

  std::shared_ptr<const HttpReply> ReplyFor(const HttpRequestRecord& request) {
    // Copied under the lock but called after it is released, so a handler may itself call SetReply
    // or Requests without a deadlock, and a slow one does not hold up other requests.
    HttpHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto h = handlers.find(request.path);
      if (h != handlers.end()) {
        handler = h->second;
      } else {
        auto r = replies.find(request.path);
        if (r != replies.end()) return r->second;
      }
    }
    if (handler) return std::make_shared<const HttpReply>(handler(request));
    auto missing = std::make_shared<HttpReply>();
    missing->status = 404;
    missing->body = "Not Found";
    missing->content_type = "text/plain";
    return missing;
  }

  // The provider behind every body: pieces of the reply's bytes from start on, with the
  // faults placed at their byte positions (counted within this response's body).
  httplib::ContentProvider Provider(std::shared_ptr<const HttpReply> reply, size_t start) {
    // httplib calls the provider once per piece; this flag is shared by those calls and by copies
    // of the lambda, so a response stalls once at most.
    auto stalled = std::make_shared<bool>(false);
    return [this, reply, start, stalled](size_t offset, size_t length, httplib::DataSink& sink) {
      // The piece shrinks so that it ends exactly at the next fault. With chunk_size 4096 and
      // cut_after 5000 the calls send 4096 and then 904 bytes, and the third, at offset 5000,
      // fails and closes the connection. A cut or stall at or past the body's end is never
      // reached.
      size_t piece = std::min(length, reply->chunked ? reply->chunk_size : kPiece);
      if (reply->slow_bytes > 0) piece = std::min(piece, reply->slow_bytes);
      if (reply->cut_after != HttpReply::kNever) {
        if (offset >= reply->cut_after) return false;
        piece = std::min(piece, reply->cut_after - offset);
      }
      if (reply->stall_after != HttpReply::kNever && !*stalled) {
        if (offset >= reply->stall_after) {
          *stalled = true;
          if (!Wait(reply->stall_ms)) return false;
        } else {
          piece = std::min(piece, reply->stall_after - offset);
        }
      }
      // offset counts from the start of this response, and start shifts it into the whole body.
      // After "bytes=1000-", a cut_after of 50 therefore cuts behind byte 1049 of the file.
      if (!sink.write(reply->body.data() + start + offset, piece)) return false;
      // length is what remains, so the last piece has no wait after it: 10 bytes with slow_bytes 4
      // go out as 4, 4 and 2, with two waits.
      if (reply->slow_bytes > 0 && piece < length && !Wait(reply->slow_interval_ms)) return false;
      return true;
    };
  }

  void Answer(const httplib::Request& req, httplib::Response& res) {
    HttpRequestRecord request = Record(req);
    std::shared_ptr<const HttpReply> reply = ReplyFor(request);
    if (reply->header_delay_ms > 0 && !Wait(reply->header_delay_ms)) {
      res.status = 503;
      return;
    }
    res.status = reply->status;
    for (const auto& h : reply->headers) res.set_header(h.first, h.second);
    if (reply->close_connection) res.set_header("Connection", "close");
    // These responses carry no body, so neither the range nor the body faults apply. HEAD gets
    // here because httplib routes it through the Get handlers.
    if (reply->status == 204 || reply->status == 304 || req.method == "HEAD") return;

    size_t start = 0;
    size_t size = reply->body.size();
    long long range = reply->honour_range && reply->status == 200 ? RangeStart(request) : -1;
    if (range >= 0) {
      if (static_cast<unsigned long long>(range) >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", "text/plain");
        return;
      }
      start = static_cast<size_t>(range);
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    size_t length = size - start;
    // Tested before chunked: when both are set, no chunked encoding is used and chunk_size merely
    // limits the pieces.
    if (!reply->announced_length.empty()) {
      // httplib sends the header as set; closing the connection (by failing the provider
      // once the body is out) marks the end of the body.
      res.set_header("Content-Length", reply->announced_length);
      auto fixed = Provider(reply, start);
      res.set_content_provider(reply->content_type, [fixed, length](size_t offset, httplib::DataSink& sink) {
        return offset < length && fixed(offset, length - offset, sink);
      });
    } else if (reply->chunked) {
      auto fixed = Provider(reply, start);
      res.set_chunked_content_provider(reply->content_type, [fixed, length](size_t offset, httplib::DataSink& sink) {
        if (offset >= length) {
          // Without done() httplib would go on asking for data. The test comes first because
          // length - offset is unsigned.
          sink.done();
          return true;
        }
        return fixed(offset, length - offset, sink);
      });
    } else if (length == 0) {
      // No provider runs for an empty body, so a stall or cut set for it has no effect here.
      res.set_content("", reply->content_type);
    } else {
      res.set_content_provider(length, reply->content_type, Provider(reply, start));
    }
  }
};

HttpServer::HttpServer() : impl_(new Impl(std::make_unique<httplib::Server>())) { Start(); }

HttpServer::HttpServer(const HttpsFiles& tls)
    : impl_(new Impl(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str()))), tls_(true) {
  // A certificate or key that cannot be loaded does not make the constructor of SSLServer throw;
  // it shows only here.
  if (!impl_->server.is_valid()) throw std::runtime_error("test HTTP server: cannot load " + tls.cert_file);
  Start();
}

void HttpServer::Start() {
  // A client that goes away mid-body must not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  Impl& impl = *impl_;
  // An idle kept connection occupies a server thread, and this limits it to two seconds.
  impl.server.set_keep_alive_timeout(2);
  impl.server.set_tcp_nodelay(true);
  impl.server.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response&) {
    // This server decides about ranges itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.requests.push_back(Impl::Record(req));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  impl.server.Get(".*", [&impl](const httplib::Request& req, httplib::Response& res) { impl.Answer(req, res); });
  port_ = impl.server.bind_to_any_port("127.0.0.1");
  // Thrown before the thread exists: a failed constructor does not run ~HttpServer, and destroying
  // a std::thread that was not joined would end the process.
  if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind a port on 127.0.0.1");
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // stop() only works once the server runs; wait for it so that a quick destructor ends.
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Set under the mutex, so that a thread between testing the flag and falling asleep cannot
    // miss the wake-up. The waits must be woken before the join, which would otherwise last as
    // long as the longest stall.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpServer::BaseUrl() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

void HttpServer::SetFile(const std::string& path, std::string bytes) {
  HttpReply reply;
  reply.body = std::move(bytes);
  SetReply(path, std::move(reply));
}

void HttpServer::SetReply(const std::string& path, HttpReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // ReplyFor looks at handlers first, so an old handler would hide the new reply. SetFile,
  // SetRedirect and SetStatus pass through here too.
  impl_->handlers.erase(Normalize(path));
  impl_->replies[Normalize(path)] = std::make_shared<const HttpReply>(std::move(reply));
}

void HttpServer::SetRedirect(const std::string& path, const std::string& location, int status) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", location);
  reply.body = "Moved";
  reply.content_type = "text/plain";
  SetReply(path, std::move(reply));
}

void HttpServer::SetStatus(const std::string& path, int status) {
  HttpReply reply;
  reply.status = status;
  reply.body = ReasonFor(status);
  reply.content_type = "text/plain";
  SetReply(path, std::move(reply));
}

void HttpServer::SetHandler(const std::string& path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->replies.erase(Normalize(path));
  impl_->handlers[Normalize(path)] = std::move(handler);
}

void HttpServer::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->replies.erase(Normalize(path));
  impl_->handlers.erase(Normalize(path));
}

std::vector<HttpRequestRecord> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A copy made under the lock; requests that arrive later do not change the caller's list.
  return impl_->requests;
}

std::vector<HttpRequestRecord> HttpServer::RequestsFor(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<HttpRequestRecord> found;
  // The query is not part of the path, so "/a?x=1" is found under "a".
  for (const auto& r : impl_->requests)
    if (r.path == Normalize(path)) found.push_back(r);
  return found;
}

void HttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace kel::test
