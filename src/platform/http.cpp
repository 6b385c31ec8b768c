// TIdHTTP over libcurl. One easy handle and one multi handle per component: the multi
// handle keeps the connection between requests, and driving it with curl_multi_poll on
// the calling thread lets the component run its idle hook, watch for a stall and notice a
// Disconnect while nothing arrives. Redirects are followed here rather than by curl, so
// that every hop sends the cookies of its own URL and hands its Set-Cookie lines to the
// cookie manager. Chunked bodies reach the write callback with their framing, which is
// taken apart here to give each chunk its own work events.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>

#include "platform/exception.h"

namespace kel {
namespace {

using Clock = std::chrono::steady_clock;

// Sets both the quiet time needed before OnIdle runs and the upper bound for one wait in
// curl_multi_poll, apart from a millisecond of rounding.
constexpr long kIdleIntervalMs = 50;
constexpr long kReceiveBufferSize = 256 * 1024;
// Limits the text gathered for one chunk-size line, extensions included, so a body without line
// breaks cannot make chunk_line grow without end.
constexpr size_t kMaxChunkLine = 4096;

bool EqualNoCase(const std::string& a, const std::string& b) {
  // The casts matter because tolower is undefined for negative char values, which bytes from 0x80
  // up can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsNoCase(const std::string& text, const std::string& word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
  return it != text.end();
}

std::string TrimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

std::string MillisecondsText(long ms) {
  // 30000 reads "30 seconds", while 1500 stays "1500 ms" so that no fraction is lost.
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

// Collects a text body.
class StringSink : public TStream {
 public:
  // The sink only gathers: Read yields nothing and Seek moves nothing, answering with the length
  // so far.
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    text.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }
  int64_t Seek(int64_t, SeekOrigin) override { return static_cast<int64_t>(text.size()); }
  std::string text;
};

}  // namespace

// The first header of that name wins, and a missing header looks the same as an empty one.
// Repeated headers have to be read from RawHeaders.
std::string TIdHTTPResponse::Header(const std::string& name) const {
  for (const auto& h : RawHeaders)
    if (EqualNoCase(h.first, name)) return h.second;
  return std::string();
}

struct TIdHTTP::Impl {
  enum class Outcome { Done, Redirect };
  // A chunk passes through SizeLine, Data and DataEnd and back to SizeLine; a size of 0 leads to
  // Trailer and then Finished.
  enum class ChunkState { SizeLine, Data, DataEnd, Trailer, Finished };

  explicit Impl(TIdHTTP& o) : owner(o) {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) throw Exception("Cannot initialise the HTTP library");
  }
  ~Impl() {
    if (headers) curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }

  TIdHTTP& owner;
  TIdCookieManager own_cookies;  // used when AllowCookies is on and no manager is set
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool running = false;
  bool kept_alive = false;  // the last response left its connection open
  bool cut = false;         // Disconnect during the transfer

  // State of the one request and response in progress.
  std::string url;
  // Borrowed from the caller of Get and cleared when that call ends.
  TStream* target = nullptr;
  bool final_headers = false;  // the headers of a response with a body for target are complete
  bool discard_body = false;   // a redirect's body
  bool status_error = false;
  bool chunked = false;
  bool stalled = false;
  // True between OnWorkBegin and OnWorkEnd, which makes a second EndWork harmless.
  bool work_open = false;
  int64_t work_count = 0;
  int64_t body_received = 0;
  // An exception must not travel through curl's C code, so it is parked here and Finish throws it
  // again.
  std::exception_ptr failure;
  // last_byte moves with received data and feeds the stall check; last_event moves with work
  // events and idle calls and paces OnIdle.
  Clock::time_point last_byte, last_event;
  ChunkState chunk_state = ChunkState::SizeLine;
  std::string chunk_line;
  uint64_t chunk_left = 0;
  std::string filtered;

  TIdCookieManager& Cookies() { return owner.CookieManager ? *owner.CookieManager : own_cookies; }

  // The multi handle owns the cached connections, so replacing it closes them. The easy handle
  // must already be detached, which Run sees to before Finish gets here.
  void DropConnection() {
    curl_multi_cleanup(multi);
    multi = curl_multi_init();
    kept_alive = false;
    if (!multi) throw Exception("Cannot initialise the HTTP library");
  }

  // Leaves running and cut alone, because they belong to the whole Get call and not to a single
  // hop of a redirect chain.
  void ResetResponseState(const std::string& request_url, TStream& into) {
    url = request_url;
    target = &into;
    final_headers = discard_body = status_error = chunked = stalled = work_open = false;
    work_count = body_received = 0;
    failure = nullptr;
    chunk_state = ChunkState::SizeLine;
    chunk_line.clear();
    chunk_left = 0;
    errbuf[0] = '\0';
    owner.Response = TIdHTTPResponse();
    last_byte = last_event = Clock::now();
  }

  // --- work events ---

  void BeginWork(int64_t count_max) {
    work_open = true;
    work_count = 0;
    last_event = Clock::now();
    if (owner.OnWorkBegin) owner.OnWorkBegin(TWorkMode::Read, count_max);
  }

  void EndWork() {
    if (!work_open) return;
    // Cleared before the handler is called, so that a handler that throws is not called a second
    // time from Finish.
    work_open = false;
    last_event = Clock::now();
    if (owner.OnWorkEnd) owner.OnWorkEnd(TWorkMode::Read);
  }

  void Deliver(const char* data, size_t size) {
    if (owner.ASCIIFilter) {
      filtered.assign(data, size);
      // Clears the top bit in a copy, since curl's data is const: 0xE9 becomes 0x69.
      for (char& c : filtered) c = static_cast<char>(c & 0x7F);
      data = filtered.data();
    }
    target->WriteBuffer(data, static_cast<int64_t>(size));
    body_received += static_cast<int64_t>(size);
    // BeginWork sets work_count back for each chunk, whereas body_received runs on over the whole
    // body.
    work_count += static_cast<int64_t>(size);
    last_event = Clock::now();
    if (owner.OnWork) owner.OnWork(TWorkMode::Read, work_count);
  }

  // Takes the raw bytes of a chunked body apart; false stops the transfer (a Disconnect
  // from inside an event). curl checks the framing as well and fails a broken one.
  bool FeedChunked(const char* p, size_t n) {
    while (n > 0 && !cut) {
      switch (chunk_state) {
        case ChunkState::SizeLine: {
          char c = *p++;
          --n;
          if (c != '\n') {
            if (chunk_line.size() >= kMaxChunkLine) throw Exception("Invalid chunked body");
            chunk_line += c;
            break;
          }
          // Parsing stops at the first character that is no hex digit, so "1A;x=1" gives 26 and an
          // extension or the trailing CR does no harm.
          chunk_left = std::strtoull(chunk_line.c_str(), nullptr, 16);
          chunk_line.clear();
          if (chunk_left == 0) {
            chunk_state = ChunkState::Trailer;
          } else {
            chunk_state = ChunkState::Data;
            BeginWork(static_cast<int64_t>(chunk_left));
          }
          break;
        }
        case ChunkState::Data: {
          // A chunk may span several callbacks: with 5000 bytes left and 3000 at hand, 3000 are
          // delivered and the state stays Data with 2000 to go.
          size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_left, n));
          Deliver(p, take);
          p += take;
          n -= take;
          chunk_left -= take;
          if (chunk_left == 0) {
            chunk_state = ChunkState::DataEnd;
            // After a Disconnect inside OnWork, the closing event is left to Finish.
            if (!cut) EndWork();
          }
          break;
        }
        case ChunkState::DataEnd:  // the CR LF after the data
          if (*p == '\n') chunk_state = ChunkState::SizeLine;
          ++p;
          --n;
          break;
        case ChunkState::Trailer: {  // trailer lines up to an empty one
          char c = *p++;
          --n;
          // Since CR is never stored, the blank line that ends the trailer shows up as an empty
          // chunk_line.
          if (c == '\n') {
            if (chunk_line.empty()) chunk_state = ChunkState::Finished;
            chunk_line.clear();
          } else if (c != '\r') {
            chunk_line += c;
          }
          break;
        }
        case ChunkState::Finished:
          n = 0;
          break;
      }
    }
    return !cut;
  }

  // --- curl callbacks ---

  bool OnHeaderLine(const std::string& raw) {
    last_byte = Clock::now();
    std::string line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    TIdHTTPResponse& r = owner.Response;
    if (line.compare(0, 5, "HTTP/") == 0) {  // a new response (also after a 1xx)
      // Starting afresh keeps the headers of an interim response out of the final one.
      r = TIdHTTPResponse();
      r.ResponseText = line;
      size_t sp = line.find(' ');
      // "HTTP/1.1 206 Partial Content" gives 206; a line without a space gives 0, which
      // OnHeadersComplete treats as an error.
      r.ResponseCode = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      return true;
    }
    if (line.empty()) return OnHeadersComplete();
    if ((line[0] == ' ' || line[0] == '\t') && !r.RawHeaders.empty()) {  // folded line
      r.RawHeaders.back().second += " " + TrimSpace(line);
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return true;
    std::string name = TrimSpace(line.substr(0, colon));
    std::string value = TrimSpace(line.substr(colon + 1));
    r.RawHeaders.emplace_back(name, value);
    // url is the address of the current hop, so a cookie set by a redirect is filed under the
    // server that sent it.
    if (owner.AllowCookies && EqualNoCase(name, "Set-Cookie")) Cookies().TakeSetCookie(url, value);
    return true;
  }

  bool OnHeadersComplete() {
    TIdHTTPResponse& r = owner.Response;
    if (r.ResponseCode >= 100 && r.ResponseCode < 200) return true;
    chunked = ContainsNoCase(r.Header("Transfer-Encoding"), "chunked");
    std::string length = r.Header("Content-Length");
    // A chunked body states its own sizes, so a Content-Length beside it is ignored.
    if (!chunked && !length.empty()) {
      // A length beyond 64 bits reads as the largest one (strtoll saturates); no body can
      // reach it, so such a response always ends short.
      char* end = nullptr;
      long long value = std::strtoll(length.c_str(), &end, 10);
      if (end != length.c_str() && value >= 0) r.ContentLength = value;
    }
    bool redirect = r.ResponseCode >= 300 && r.ResponseCode < 400;
    // A 3xx without Location, such as 304, or one met with HandleRedirects off, falls through and
    // is reported as a status error.
    if (redirect && owner.HandleRedirects && !r.Header("Location").empty()) {
      discard_body = true;
      return true;
    }
    if (r.ResponseCode >= 300 || r.ResponseCode < 100) {
      status_error = true;
      return false;  // stop here: the body of an error goes nowhere
    }
    final_headers = true;
    // The total is known here, so work starts before the first byte. With an unknown length OnBody
    // starts it on the first data, and an empty body raises no work events.
    if (!chunked && r.ContentLength > 0) BeginWork(r.ContentLength);
    return !cut;
  }

  bool OnBody(const char* data, size_t size) {
    last_byte = Clock::now();
    // A redirect's body is still read to its end, which leaves the connection usable for the next
    // hop.
    if (discard_body || size == 0) return true;
    if (chunked) return FeedChunked(data, size);
    if (!work_open) BeginWork(owner.Response.ContentLength);
    Deliver(data, size);
    return !cut;
  }

  static size_t HeaderCallback(char* data, size_t size, size_t count, void* self) {
    Impl& impl = *static_cast<Impl*>(self);
    size_t bytes = size * count;
    try {
      // A return value other than the byte count makes curl abort the transfer; Finish then finds
      // the real reason in failure, cut or status_error.
      return impl.OnHeaderLine(std::string(data, bytes)) ? bytes : 0;
    } catch (...) {
      impl.failure = std::current_exception();
      return 0;
    }
  }

  static size_t WriteCallback(char* data, size_t size, size_t count, void* self) {
    Impl& impl = *static_cast<Impl*>(self);
    size_t bytes = size * count;
    try {
      return impl.OnBody(data, bytes) ? bytes : CURL_WRITEFUNC_ERROR;
    } catch (...) {
      impl.failure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  // --- one request ---

  void SetOptions(const std::string& request_url) {
    curl_easy_reset(easy);
    if (headers) curl_slist_free_all(headers);
    headers = nullptr;
    const TIdHTTPRequest& q = owner.Request;
    auto add = [this](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers, line.c_str());
      if (!grown) throw Exception("Out of memory");
      headers = grown;
    };
    // An empty value removes the header (curl's own default included).
    add("Content-Type:" + (q.ContentType.empty() ? "" : " " + q.ContentType));
    add("Accept:" + (q.Accept.empty() ? "" : " " + q.Accept));
    add("Expect:");
    if (owner.AllowCookies) {
      std::string cookies = Cookies().CookieHeaderFor(request_url);
      if (!cookies.empty()) add("Cookie: " + cookies);
    }
    std::string range = q.ContentRangeStart > 0 ? std::to_string(q.ContentRangeStart) + "-" : "";

    curl_easy_setopt(easy, CURLOPT_URL, request_url.c_str());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never through a proxy: an empty name also keeps curl from taking one from the
    // environment (http_proxy, HTTPS_PROXY, ALL_PROXY, ...).
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, q.UserAgent.empty() ? nullptr : q.UserAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, owner.ConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::HeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  }

  // Runs the transfer on this thread until it is done, cut, stalled or failed.
  CURLcode Run() {
    CURLMcode added = curl_multi_add_handle(multi, easy);
    if (added != CURLM_OK) throw Exception(curl_multi_strerror(added));
    CURLcode result = CURLE_OK;
    bool done = false;
    // A limit of 0 or less watches for no stall.
    const auto stall_limit = owner.StallTimeoutMs > 0 ? std::chrono::milliseconds(owner.StallTimeoutMs)
                                                      : std::chrono::milliseconds(std::chrono::hours(24 * 365));
    const auto idle_interval = std::chrono::milliseconds(kIdleIntervalMs);
    while (!done) {
      int running_handles = 0;
      CURLMcode mc = curl_multi_perform(multi, &running_handles);
      if (mc != CURLM_OK) {
        failure = std::make_exception_ptr(Exception(curl_multi_strerror(mc)));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      // Checked before the stall test, so a transfer that completes in this pass is not mistaken
      // for a stalled one.
      if (done || cut || failure) break;
      auto now = Clock::now();
      if (now - last_byte >= stall_limit) {
        stalled = true;
        break;
      }
      if (owner.OnIdle && now - last_event >= idle_interval) {
        // Set before the call, so time spent inside OnIdle counts towards the next interval.
        last_event = now;
        try {
          owner.OnIdle();
        } catch (...) {
          failure = std::current_exception();
          break;
        }
        if (cut) break;
      }
      auto wait = std::min<Clock::duration>(idle_interval, stall_limit - (now - last_byte));
      // The cast rounds down, so the extra millisecond keeps a remainder such as 0.4 ms from
      // becoming a wait of 0 and a busy loop.
      int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1;
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    // Leaving the loop without done means failure, cut or stalled is set, and Finish looks at
    // those before this code.
    return done ? result : CURLE_ABORTED_BY_CALLBACK;
  }

  // Ends the open work and turns the way the transfer ended into an outcome or an
  // exception. The connection is dropped after anything but a complete response.
  Outcome Finish(CURLcode result) {
    try {
      EndWork();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    const TIdHTTPResponse& r = owner.Response;
    // curl takes a length that it cannot count as no length and reads up to the close of
    // the connection; measured against the length announced, that body is short too.
    bool ended_short = result == CURLE_PARTIAL_FILE ||
                       (result == CURLE_OK && final_headers && !chunked && r.ResponseCode != 204 &&
                        r.ContentLength >= 0 && body_received < r.ContentLength);
    bool complete = result == CURLE_OK && !ended_short && !cut && !stalled && !failure && !status_error;
    if (!complete) DropConnection();
    if (failure) std::rethrow_exception(failure);
    if (cut) {
      owner.disconnected_ = true;
      if (!final_headers || chunked) throw Exception("Not Connected");
      return Outcome::Done;
    }
    if (stalled)
      throw Exception("Transfer stalled: no data received for " + MillisecondsText(owner.StallTimeoutMs));
    if (status_error) throw Exception(r.ResponseText.empty() ? "Invalid HTTP response" : r.ResponseText);
    if (ended_short) {
      if (chunked || r.ContentLength < 0) throw EBodyCutShort("Connection closed before the end of the body");
      throw EBodyCutShort("Connection closed after " + std::to_string(body_received) + " of " +
                      std::to_string(r.ContentLength) + " bytes");
    }
    if (result == CURLE_URL_MALFORMAT)
      throw Exception(std::string("Invalid URL: ") + (errbuf[0] ? errbuf : curl_easy_strerror(result)));
    if (result != CURLE_OK) throw Exception(errbuf[0] ? errbuf : curl_easy_strerror(result));
    if (discard_body) return Outcome::Redirect;
    if (r.ResponseCode == 0) throw Exception("Invalid HTTP response");
    kept_alive = !ContainsNoCase(r.Header("Connection"), "close") &&
                 (r.ResponseText.compare(0, 8, "HTTP/1.0") != 0 || ContainsNoCase(r.Header("Connection"), "keep-alive"));
    return Outcome::Done;
  }

  Outcome Perform(const std::string& request_url, TStream& into) {
    // curl receives the URL through c_str(), which would silently cut it at the zero byte.
    if (request_url.find('\0') != std::string::npos) throw Exception("Invalid URL: it holds a zero byte");
    ResetResponseState(request_url, into);
    SetOptions(request_url);
    return Finish(Run());
  }

  std::string RedirectTarget() {
    char* location = nullptr;
    // curl resolves a relative Location against the request's URL. The string belongs to the easy
    // handle, so it is copied out before the next Perform resets that handle.
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (!location || !*location) throw Exception(owner.Response.ResponseText);
    return location;
  }
};

TIdHTTP::TIdHTTP() : impl_(new Impl(*this)) {}

TIdHTTP::~TIdHTTP() = default;

void TIdHTTP::Get(const std::string& url, TStream& target) {
  if (impl_->running) throw Exception("The HTTP component is busy with another request");
  // Restores the idle state on every way out, exceptions included, so the component can be used
  // again after a failed request.
  struct Running {
    Impl& impl;
    explicit Running(Impl& i) : impl(i) { impl.running = true; impl.cut = false; }
    ~Running() { impl.running = false; impl.target = nullptr; }
  } guard(*impl_);
  disconnected_ = false;
  impl_->kept_alive = false;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    if (impl_->Perform(current, target) == Impl::Outcome::Done) return;
    // With RedirectMaximum at 5, five redirects are followed and the sixth throws.
    if (redirects >= RedirectMaximum)
      throw Exception("Too many redirects: more than " + std::to_string(RedirectMaximum));
    current = impl_->RedirectTarget();
  }
}

std::string TIdHTTP::Get(const std::string& url) {
  StringSink sink;
  Get(url, sink);
  return sink.text;
}

bool TIdHTTP::Connected() const { return impl_->running ? !impl_->cut : impl_->kept_alive; }

void TIdHTTP::Disconnect() {
  if (impl_->running) {
    // Only a flag is set, because this may run inside a curl callback, where the multi handle must
    // not be destroyed. The callbacks and Run notice it, and Finish drops the connection.
    impl_->cut = true;
    return;
  }
  impl_->DropConnection();
}

}  // namespace kel
