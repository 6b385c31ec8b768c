// The HTTP client component of the run (over libcurl): GET of a full URL into a stream or
// a text, redirects, cookies with a new-cookie event, a range start, response headers by
// name, and three work events per response body that run on the calling thread from inside
// the GET. Throws Exception when the server cannot be reached, on a socket error, on an
// error status (the message holds the status line), when a body stops arriving and when a
// body ends before its announced length without a Disconnect (EBodyCutShort). Requests go
// straight to the server named in the URL: no proxy, whatever the environment names.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/exception.h"
#include "platform/stream.h"

namespace kel {

enum class TWorkMode { Read, Write };

// A response body that ended before its announced length, or a chunked body cut before its
// last chunk, when the connection closed without a Disconnect. The bytes received stay in
// the target; a caller that can try again continues from there.
class EBodyCutShort : public Exception {
 public:
  using Exception::Exception;
};

// Keeps the cookies of one run and reports every new one. Domain and path matching follow
// the cookie rules of the web in a simple form (no public-suffix list); cookies live as
// long as the manager unless Max-Age or Expires ends them.
class TIdCookieManager {
 public:
  // text: "name=value" followed by "; attr=value" for each attribute in the order received
  // (a flag attribute without "=value"). accept arrives set; clearing it drops the cookie.
  std::function<void(const std::string& cookie_text, bool& accept)> OnNewCookie;

  // The Cookie header value for a request URL; empty when no cookie matches.
  std::string CookieHeaderFor(const std::string& url) const;
  // Takes one Set-Cookie header value received for url. A cookie that the URL may not set
  // (another domain) or that is already expired is not reported; an expired one removes
  // the stored cookie of the same name, domain and path.
  void TakeSetCookie(const std::string& url, const std::string& set_cookie);

  struct Cookie {
    std::string Name, Value, Domain, Path;
    bool HostOnly = true;
    bool Secure = false;   // sent over https only
    time_t Expires = 0;    // 0: until the manager goes
  };
  const std::vector<Cookie>& Cookies() const { return cookies_; }

 private:
  std::vector<Cookie> cookies_;
};

struct TIdHTTPRequest {
  int64_t ContentRangeStart = 0;  // above 0: "Range: bytes=N-"
  std::string ContentType = "text/html";
  std::string Accept = "text/html, */*";
  std::string UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
};

struct TIdHTTPResponse {
  int ResponseCode = 0;
  std::string ResponseText;  // the status line, e.g. "HTTP/1.1 404 Not Found"
  int64_t ContentLength = -1;  // -1 when the response has none
  // The headers of the final response (not those of redirects), in the order received.
  std::vector<std::pair<std::string, std::string>> RawHeaders;
  // The first header of that name (compared without regard to case); empty when none.
  std::string Header(const std::string& name) const;
};

// One component keeps one connection to reuse between its requests. Not thread-safe: all
// calls, and all events, run on the thread that calls Get.
class TIdHTTP {
 public:
  TIdHTTP();
  ~TIdHTTP();
  TIdHTTP(const TIdHTTP&) = delete;
  TIdHTTP& operator=(const TIdHTTP&) = delete;

  // Writes the response body into target at its current position. The URL goes out as
  // given (no encoding, no dot-segment folding); one that libcurl refuses throws.
  // Returns normally after a Disconnect with the bytes received so far in target. Throws
  // on an error status (a 3xx that is not followed counts as one) without writing the
  // body, on too many redirects, on a stall, and with EBodyCutShort on a body cut short
  // without a Disconnect (the bytes received stay in target).
  void Get(const std::string& url, TStream& target);
  // The response body as text.
  std::string Get(const std::string& url);

  // True while a GET runs and while a connection from the last response is kept open.
  bool Connected() const;
  // Closes the connection at once; a GET that is running stops reading and returns with
  // the bytes received so far (a chunked body, or a cut before the headers are complete,
  // fails with "Not Connected"). May be called from inside the events.
  void Disconnect();
  // True when the last GET was cut by Disconnect.
  bool WasDisconnected() const { return disconnected_; }

  int RedirectMaximum = 15;
  bool HandleRedirects = false;
  // On: cookies are taken from responses and sent back, through CookieManager, or through
  // a store of the component's own when none is set.
  bool AllowCookies = true;
  // On: the 8th bit of every body byte is cleared. Off (the default here): every byte
  // passes unchanged.
  bool ASCIIFilter = false;
  TIdCookieManager* CookieManager = nullptr;
  TIdHTTPRequest Request;
  TIdHTTPResponse Response;

  // For each response body: begin once before its first byte (count_max the length, -1
  // when unknown), work after each block handed to the target (count: bytes of this body
  // so far), end when the body is complete or reading stops, also on a failure. A chunked
  // body gets the three events for each chunk, counted within the chunk. A response
  // without a body, an error status and a redirect cause none.
  std::function<void(TWorkMode mode, int64_t count_max)> OnWorkBegin;
  std::function<void(TWorkMode mode, int64_t count)> OnWork;
  std::function<void(TWorkMode mode)> OnWorkEnd;
  // Called while a transfer runs and no work event has run for about 50 ms (so several
  // times a second while nothing arrives), so the window can process messages and the
  // cancel button works during a stall.
  std::function<void()> OnIdle;

  // A transfer never hangs: connecting gives up after ConnectTimeoutMs, and a transfer
  // that receives no byte for StallTimeoutMs fails (0: no limit). Tests shorten both.
  long ConnectTimeoutMs = 30000;
  long StallTimeoutMs = 60000;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool disconnected_ = false;
};

}  // namespace kel
