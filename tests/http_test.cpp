// The HTTP component against the in-process test server: bodies, request headers, the
// URL as sent, response headers, work events, errors, redirects, cookies, Disconnect
// from inside the events, stalls and bodies cut short.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/exception.h"
#include "platform/http.h"
#include "platform/stream.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

using test::HttpReply;
using test::HttpServer;

std::string Bytes(size_t size) {
  std::string s(size, '\0');
  // i * 7 alone would repeat every 256 bytes. The added i / 251 shifts the pattern, so byte 0 is 0
  // but byte 256 is 1, and a block that lands at the wrong offset shows.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Returns the whole stream wherever its position stands, so nothing has to be rewound after a Get.
std::string Content(TMemoryStream& stream) {
  return std::string(stream.Data().begin(), stream.Data().end());
}

// A port on 127.0.0.1 that was free a moment ago: nothing listens there.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Sets (or, with nullptr, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A proxy that nobody runs, for the proxy variables of the environment.
std::string DeadProxy() { return "http://127.0.0.1:" + std::to_string(FreePort()); }

// Records the work events as "begin:N", "work:N", "end".
struct EventLog {
  std::vector<std::string> events;
  // The handlers hold a pointer to this log, so it must live as long as http may raise events.
  // Attaching replaces earlier handlers; a test that needs its own OnWork sets it after this call
  // and then gets no work entries in the log.
  void Attach(TIdHTTP& http) {
    http.OnWorkBegin = [this](TWorkMode, int64_t max) { events.push_back("begin:" + std::to_string(max)); };
    http.OnWork = [this](TWorkMode, int64_t count) { events.push_back("work:" + std::to_string(count)); };
    http.OnWorkEnd = [this](TWorkMode) { events.push_back("end"); };
  }
  // Counts by prefix, because begin and work entries carry a number: "begin" matches "begin:1000"
  // as well as "begin:5000".
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : events) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
};

class HttpTest : public ::testing::Test {
 protected:
  std::string Url(const std::string& path) { return server.BaseUrl() + path; }

  // The message of the Exception that fn throws; fails the test when it throws none.
  template <typename Fn>
  std::string ErrorOf(Fn fn) {
    try {
      fn();
    } catch (const Exception& e) {
      // Only Exception is caught here; any other type leaves the helper and fails the test through
      // the framework.
      return e.Message();
    }
    ADD_FAILURE() << "no exception";
    return std::string();
  }

  HttpServer server;
  TIdHTTP http;  // after the server, so that it closes its connection first
};

TEST_F(HttpTest, GetWritesTheBodyAtTheStreamPositionAndAsText) {
  std::string body = Bytes(300000);
  server.SetFile("data.bin", body);
  TMemoryStream stream;
  // The four bytes move the stream position to 4. A Get that rewound or cleared the stream would
  // lose them.
  stream.WriteBuffer("head", 4);
  http.Get(Url("data.bin"), stream);
  EXPECT_EQ(Content(stream), "head" + body);
  EXPECT_EQ(http.Response.ResponseCode, 200);
  EXPECT_EQ(http.Response.ResponseText, "HTTP/1.1 200 OK");
  EXPECT_EQ(http.Response.ContentLength, 300000);
  EXPECT_EQ(http.Get(Url("data.bin")), body);
}

TEST_F(HttpTest, AsciiFilterClearsTheEighthBitOnlyWhenOn) {
  std::string body = "\x41\xC1\xFF\x7F\x80";
  server.SetFile("t.txt", body);
  EXPECT_EQ(http.Get(Url("t.txt")), body);
  http.ASCIIFilter = true;
  // Clearing the top bit turns C1 into 41, FF into 7F and 80 into 00. The length of 5 is given
  // because the result ends in a zero byte, which a plain literal would drop.
  EXPECT_EQ(http.Get(Url("t.txt")), std::string("\x41\x41\x7F\x7F\x00", 5));
}

TEST_F(HttpTest, SendsTheRequestHeadersOfTheForm) {
  server.SetFile("v.kel", "x");
  http.Get(Url("v.kel"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(r.Header("Accept"), "text/html, */*");
  EXPECT_EQ(r.Header("Content-Type"), "text/html");
  // These headers must not appear unasked. Range would fetch only a part, and Accept-Encoding
  // would allow the server to compress the body.
  EXPECT_FALSE(r.HasHeader("Range"));
  EXPECT_FALSE(r.HasHeader("Expect"));
  EXPECT_FALSE(r.HasHeader("Cookie"));
  EXPECT_FALSE(r.HasHeader("Accept-Encoding"));
}

TEST_F(HttpTest, RangeStartAsksForTheRestAndReportsItsLength) {
  std::string body = Bytes(5000);
  server.SetFile("p.kel", body);
  http.Request.ContentRangeStart = 1000;
  TMemoryStream stream;
  http.Get(Url("p.kel"), stream);
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=1000-");
  EXPECT_EQ(http.Response.ResponseCode, 206);
  // The length is that of the part sent, 5000 - 1000 = 4000; the full size appears only in
  // Content-Range, whose last position, 4999, is inclusive.
  EXPECT_EQ(http.Response.ContentLength, 4000);
  EXPECT_EQ(http.Response.Header("Content-Range"), "bytes 1000-4999/5000");
  EXPECT_EQ(Content(stream), body.substr(1000));

  http.Request.ContentRangeStart = 5000;  // nothing left: the server refuses the range
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("p.kel")); }), "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_EQ(http.Response.ResponseCode, 416);
}

TEST_F(HttpTest, TheUrlGoesOutAsGiven) {
  // Each target holds something a URL library might tidy up: an escaped letter, a second equals
  // sign, a dot segment, a raw byte above 7F and an escaped slash. All must reach the server
  // unchanged.
  const std::vector<std::string> targets = {
      "/patcher.php?action=authenticate&user=a%41b&password=c=d",
      "/patcher.php?sessionId=0&request=patch_1.kel",
      "/dir/../file.kel",
      "/x.php?user=J\xFCrgen&x=%2F%20",
      "/path%20with%2Fescapes/a.kel",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    // Without a question mark, find returns npos and substr keeps the whole target.
    server.SetFile(target.substr(0, target.find('?')), "ok");
    // Clearing the list lets each pass expect exactly one request.
    server.ClearRequests();
    // The base URL already ends in a slash, so the target's own is cut off here.
    EXPECT_EQ(http.Get(Url(target.substr(1))), "ok");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, target);
  }
}

TEST_F(HttpTest, AUrlThatCannotBeSentThrows) {
  EXPECT_NE(ErrorOf([&] { http.Get(Url("a\nb")); }), "");
  // The explicit length keeps what follows the embedded zero; built from the plain literal, the
  // string would end at the letter a and be an ordinary URL.
  EXPECT_NE(ErrorOf([&] { http.Get(std::string("http://127.0.0.1:1/a\0b", 23)); }), "");
  EXPECT_NE(ErrorOf([&] { http.Get("ftp://127.0.0.1/file"); }), "");
  // All three URLs must fail before anything goes out; a request line cut at the newline would
  // show up here.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpTest, ResponseHeadersByNameFirstOfNameWithoutCase) {
  HttpReply reply;
  reply.body = "b";
  // Two headers differ only in case, so a lookup must ignore case and return the first one, "one".
  reply.headers = {{"patch_verification", "ABCDEF"}, {"X-Twice", "one"}, {"x-twice", "two"}};
  server.SetReply("final", reply);
  HttpReply hop;
  hop.status = 302;
  hop.headers = {{"Location", "/final"}, {"X-Hop", "1"}};
  server.SetReply("hop", hop);
  http.HandleRedirects = true;
  http.Get(Url("hop"));
  EXPECT_EQ(http.Response.Header("PATCH_VERIFICATION"), "ABCDEF");
  EXPECT_EQ(http.Response.Header("X-TWICE"), "one");
  EXPECT_EQ(http.Response.Header("x-hop"), "");  // only the final response counts
  EXPECT_EQ(http.Response.Header("missing"), "");
}

TEST_F(HttpTest, WorkEventsOfAPlainBody) {
  const size_t size = 3 * 1024 * 1024;
  server.SetFile("big", Bytes(size));
  EventLog log;
  log.Attach(http);
  TMemoryStream stream;
  http.Get(Url("big"), stream);
  // At least begin, one work and end are needed; the index size() - 2 further down relies on it.
  ASSERT_GE(log.events.size(), 3u);
  EXPECT_EQ(log.events.front(), "begin:" + std::to_string(size));
  EXPECT_EQ(log.events.back(), "end");
  EXPECT_EQ(log.Count("begin"), 1);
  EXPECT_EQ(log.Count("end"), 1);
  EXPECT_EQ(log.events[log.events.size() - 2], "work:" + std::to_string(size));
  int64_t last = 0;
  // Walks the entries between begin and end. Counts are running totals and must grow each time, so
  // an event without new data would fail too.
  for (size_t i = 1; i + 1 < log.events.size(); ++i) {
    ASSERT_EQ(log.events[i].compare(0, 5, "work:"), 0) << log.events[i];
    int64_t count = std::stoll(log.events[i].substr(5));
    EXPECT_GT(count, last);
    last = count;
  }
  EXPECT_EQ(stream.Size(), static_cast<int64_t>(size));
}

TEST_F(HttpTest, ResponsesWithoutABodyCauseNoEvents) {
  HttpReply empty;
  server.SetReply("empty", empty);
  HttpReply no_content;
  no_content.status = 204;
  server.SetReply("none", no_content);
  EventLog log;
  log.Attach(http);
  // Neither a length of 0 nor status 204 brings a body, and then even begin and end stay away.
  // Code that sets up its display in OnWorkBegin cannot count on being called.
  EXPECT_EQ(http.Get(Url("empty")), "");
  EXPECT_EQ(http.Response.ContentLength, 0);
  EXPECT_EQ(http.Get(Url("none")), "");
  EXPECT_EQ(http.Response.ResponseCode, 204);
  EXPECT_TRUE(log.events.empty());
}

TEST_F(HttpTest, AChunkedBodyHasNoLengthAndEventsPerChunk) {
  std::string body = Bytes(3500);
  HttpReply reply;
  reply.body = body;
  reply.chunked = true;
  // 3500 bytes in chunks of 1000 make four chunks, the last of 500. Each chunk has its own begin
  // and end, and its count starts again from zero.
  reply.chunk_size = 1000;
  server.SetReply("chunked", reply);
  EventLog log;
  log.Attach(http);
  EXPECT_EQ(http.Get(Url("chunked")), body);
  EXPECT_EQ(http.Response.ContentLength, -1);
  EXPECT_EQ(log.Count("begin"), 4);
  EXPECT_EQ(log.Count("end"), 4);
  std::vector<std::string> ends;  // the last count before each end
  // A chunk may arrive in several pieces with a work event for each, so only the last count before
  // each end is compared. Starting at 1 keeps i - 1 in range.
  for (size_t i = 1; i < log.events.size(); ++i)
    if (log.events[i] == "end") ends.push_back(log.events[i - 1]);
  EXPECT_EQ(ends, (std::vector<std::string>{"work:1000", "work:1000", "work:1000", "work:500"}));
  EXPECT_EQ(log.events.front(), "begin:1000");
}

TEST_F(HttpTest, AnErrorStatusThrowsTheStatusLineAndWritesNothing) {
  struct Case {
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {{404, "HTTP/1.1 404 Not Found"},
                                   {500, "HTTP/1.1 500 Internal Server Error"},
                                   {403, "HTTP/1.1 403 Forbidden"}};
  for (const auto& c : cases) {
    server.SetStatus("err", c.status);
    EventLog log;
    log.Attach(http);
    TMemoryStream stream;
    // The message is the whole status line. The body of an error response must not reach the
    // stream, or a caller would store an error page as its file.
    EXPECT_EQ(ErrorOf([&] { http.Get(Url("err"), stream); }), c.message);
    EXPECT_EQ(http.Response.ResponseCode, c.status);
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_TRUE(log.events.empty());
  }
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("not-there")); }), "HTTP/1.1 404 Not Found");
}

TEST_F(HttpTest, AnUnreachableServerThrows) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  std::string message = ErrorOf([&] { http.Get("http://127.0.0.1:" + std::to_string(port) + "/version.kel"); });
  EXPECT_NE(message.find("connect"), std::string::npos) << message;
  EXPECT_FALSE(http.Connected());
}

// The component talks to the server itself: a proxy named by the environment is not used.
TEST_F(HttpTest, TheProxyVariablesOfTheEnvironmentAreIgnored) {
  server.SetFile("version.kel", "direct");
  ScopedEnv no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    ScopedEnv proxy(variable, DeadProxy().c_str());
    TIdHTTP fresh;  // no connection kept from an earlier request
    std::string body;
    EXPECT_NO_THROW(body = fresh.Get(Url("version.kel")));
    EXPECT_EQ(body, "direct");
  }
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(HttpTest, RedirectsAreFollowedUpToTheMaximum) {
  server.SetRedirect("a", Url("b"));
  server.SetRedirect("b", "c", 301);  // relative
  server.SetFile("c", "arrived");
  http.HandleRedirects = true;
  // The way from a through b to c has two redirects and three requests, so 2 is just enough and 1
  // fails.
  http.RedirectMaximum = 2;
  EXPECT_EQ(http.Get(Url("a")), "arrived");
  EXPECT_EQ(http.Response.ResponseCode, 200);
  EXPECT_EQ(server.Requests().size(), 3u);

  http.RedirectMaximum = 1;
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("a")); }), "Too many redirects: more than 1");

  http.HandleRedirects = false;
  // With redirects switched off, a 302 counts as an error status like 404.
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("a")); }), "HTTP/1.1 302 Found");
}

TEST_F(HttpTest, ARedirectLoopFails) {
  server.SetRedirect("loop", "/loop");
  http.HandleRedirects = true;
  http.RedirectMaximum = 100;
  TMemoryStream stream;
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("loop"), stream); }), "Too many redirects: more than 100");
  // The first request and 100 followed redirects make 101; the redirect in the last answer is the
  // one too many.
  EXPECT_EQ(server.Requests().size(), 101u);
  EXPECT_EQ(stream.Size(), 0);  // redirect bodies never reach the target
}

TEST_F(HttpTest, CookiesAreReportedStoredAndSentBack) {
  TIdCookieManager cookies;
  std::vector<std::string> texts;
  // The accept flag arrives set, so a handler that leaves it alone keeps the cookie.
  cookies.OnNewCookie = [&](const std::string& text, bool& accept) {
    EXPECT_TRUE(accept);
    texts.push_back(text);
  };
  http.CookieManager = &cookies;
  http.HandleRedirects = true;
  HttpReply login;
  // The second cookie has uneven spacing on purpose: the handler must get it with the spaces
  // around names, values and semicolons put in order.
  login.headers = {{"Set-Cookie", "sessionid=xyz; Path=/; HttpOnly"},
                   {"Set-Cookie", "lang = de ;Max-Age=3600;  Secure=no"}};
  server.SetReply("login", login);
  HttpReply hop;  // a cookie set on a redirect counts too
  hop.status = 302;
  hop.headers = {{"Location", "/login"}, {"Set-Cookie", "hop=1; path=/"}};
  server.SetReply("start", hop);
  server.SetFile("next", "n");

  http.Get(Url("start"));
  EXPECT_EQ(texts, (std::vector<std::string>{"hop=1; path=/", "sessionid=xyz; Path=/; HttpOnly",
                                             "lang=de; Max-Age=3600; Secure=no"}));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request has nothing to send yet. The cookie set by the redirect already goes out
  // with the request that follows it, within the same Get.
  EXPECT_FALSE(requests[0].HasHeader("Cookie"));
  EXPECT_EQ(requests[1].Header("Cookie"), "hop=1");
  http.Get(Url("next"));
  // "Secure=no" is the secure flag: that cookie stays off plain http.
  EXPECT_EQ(server.Requests().back().Header("Cookie"), "hop=1; sessionid=xyz");

  // Switching cookies off holds back those already stored as well.
  http.AllowCookies = false;
  http.Get(Url("next"));
  EXPECT_FALSE(server.Requests().back().HasHeader("Cookie"));
}

TEST_F(HttpTest, AClearedAcceptFlagDropsTheCookie) {
  TIdCookieManager cookies;
  // rfind with position 0 can match only at the start, so this accepts just texts that begin with
  // "keep=".
  cookies.OnNewCookie = [](const std::string& text, bool& accept) { accept = text.rfind("keep=", 0) == 0; };
  http.CookieManager = &cookies;
  HttpReply reply;
  reply.headers = {{"Set-Cookie", "drop=1"}, {"Set-Cookie", "keep=2"}};
  server.SetReply("c", reply);
  http.Get(Url("c"));
  // The first Get stores what was accepted, and only the second can show what is sent back.
  http.Get(Url("c"));
  EXPECT_EQ(server.Requests().back().Header("Cookie"), "keep=2");
}

TEST_F(HttpTest, WithoutAManagerTheComponentKeepsCookiesItself) {
  HttpReply reply;
  reply.headers = {{"Set-Cookie", "own=1"}};
  server.SetReply("c", reply);
  http.Get(Url("c"));
  http.Get(Url("c"));
  EXPECT_EQ(server.Requests().back().Header("Cookie"), "own=1");
}

TEST(CookieManagerTest, DomainPathSecureAndExpiry) {
  TIdCookieManager m;
  int reported = 0;
  m.OnNewCookie = [&](const std::string&, bool&) { ++reported; };
  // Without a Path, the cookie belongs to the folder of the URL, /patches. Without a Domain, it
  // goes back only to the very host that set it.
  m.TakeSetCookie("http://www.example.com/patches/list.ini", "folder=1");
  m.TakeSetCookie("http://www.example.com/patches/list.ini", "wide=2; Domain=.example.com; Path=/");
  m.TakeSetCookie("http://www.example.com/", "foreign=3; Domain=other.com");
  m.TakeSetCookie("http://www.example.com/", "tls=4; Secure; Path=/");
  m.TakeSetCookie("http://www.example.com/", "gone=5; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  m.TakeSetCookie("http://www.example.com/", "=novalue");
  // Only folder, wide and tls are reported. A foreign domain, a date in the past and an empty name
  // are dropped before the handler is asked.
  EXPECT_EQ(reported, 3);
  struct Case {
    const char* url;
    const char* header;
  };
  // Paths match by whole segments, so /patches does not cover /patchesX. Domains match at a dot,
  // so a host name that merely ends in the same letters gets nothing. The cookie with the longer
  // path comes first.
  const Case cases[] = {
      {"http://www.example.com/patches/patch_1.kel", "folder=1; wide=2"},
      {"http://www.example.com/patchesX", "wide=2"},
      {"http://example.com/patches/x", "wide=2"},
      {"http://sub.www.example.com/", "wide=2"},
      {"http://notexample.com/", ""},
      {"https://www.example.com/", "wide=2; tls=4"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.CookieHeaderFor(c.url), c.header) << c.url;

  // Name, domain and path are the same as before, a leading dot not counting, so this replaces the
  // old value and adds no second cookie.
  m.TakeSetCookie("http://www.example.com/x", "wide=new; Domain=example.com; Path=/");
  EXPECT_EQ(m.CookieHeaderFor("http://www.example.com/"), "wide=new");
  // A Max-Age of 0 deletes the stored cookie. The handler does not hear of it, so the count stays
  // at the 4 reached by the replacement.
  m.TakeSetCookie("http://www.example.com/x", "wide=; Domain=example.com; Path=/; Max-Age=0");
  EXPECT_EQ(m.CookieHeaderFor("http://www.example.com/"), "");
  EXPECT_EQ(reported, 4);
}

// A lifetime beyond what the clock can count keeps the cookie for the manager's life; one
// far in the past ends it.
TEST(CookieManagerTest, HugeMaxAgeSaturates) {
  const struct {
    const char* max_age;
    bool kept;
  } cases[] = {
      {"9223372036854775807", true},
      {"99999999999999999999", true},
      {"-9223372036854775808", false},
      {"-99999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_age);
    TIdCookieManager m;
    int reported = 0;
    m.OnNewCookie = [&](const std::string&, bool&) { ++reported; };
    m.TakeSetCookie("http://www.example.com/", std::string("sessionid=abc; Path=/; Max-Age=") + c.max_age);
    EXPECT_EQ(reported, c.kept ? 1 : 0);
    EXPECT_EQ(m.CookieHeaderFor("http://www.example.com/patch_1.kel"), c.kept ? "sessionid=abc" : "");
    if (c.kept) {
      ASSERT_EQ(m.Cookies().size(), 1u);
      EXPECT_GT(m.Cookies()[0].Expires, std::time(nullptr) + 100LL * 365 * 24 * 3600);
    }
  }
}

TEST_F(HttpTest, DisconnectFromAWorkEventReturnsWithThePartReceived) {
  HttpReply reply;
  reply.body = Bytes(4 * 1024 * 1024);
  // 4 MiB in steps of 64 KiB are 64 steps with pauses, which leaves much of the body unsent when
  // the second work event comes.
  reply.slow_bytes = 64 * 1024;
  reply.slow_interval_ms = 5;
  server.SetReply("patch", reply);
  EventLog log;
  log.Attach(http);
  int works = 0;
  http.OnWork = [&](TWorkMode, int64_t) {
    if (++works == 2) http.Disconnect();
  };
  TMemoryStream stream;
  // A Disconnect during a body of known length makes Get return normally with a part. Callers must
  // ask WasDisconnected before they take the stream for complete.
  http.Get(Url("patch"), stream);
  EXPECT_TRUE(http.WasDisconnected());
  EXPECT_FALSE(http.Connected());
  EXPECT_EQ(works, 2);
  EXPECT_GT(stream.Size(), 0);
  EXPECT_LT(stream.Size(), static_cast<int64_t>(reply.body.size()));
  EXPECT_EQ(Content(stream), reply.body.substr(0, static_cast<size_t>(stream.Size())));
  EXPECT_EQ(log.Count("begin"), 1);
  EXPECT_EQ(log.Count("end"), 1);

  // The next request connects anew and runs to its end.
  server.SetFile("small", "s");
  EXPECT_EQ(http.Get(Url("small")), "s");
  // The flag describes the latest request only; a new Get resets it.
  EXPECT_FALSE(http.WasDisconnected());
}

TEST_F(HttpTest, DisconnectDuringAChunkedBodyFailsWithNotConnected) {
  HttpReply reply;
  reply.body = Bytes(1024 * 1024);
  reply.chunked = true;
  reply.chunk_size = 16 * 1024;
  reply.slow_bytes = 16 * 1024;
  reply.slow_interval_ms = 5;
  server.SetReply("chunked", reply);
  EventLog log;
  log.Attach(http);
  http.OnWork = [&](TWorkMode, int64_t) { http.Disconnect(); };
  TMemoryStream stream;
  // Unlike a body of known length, a chunked one cut by Disconnect ends in an exception, though
  // the flag is set in both cases.
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("chunked"), stream); }), "Not Connected");
  EXPECT_TRUE(http.WasDisconnected());
  // The chunk in progress still gets its end event, so handlers that open something at begin can
  // close it.
  EXPECT_EQ(log.Count("begin"), log.Count("end"));
}

TEST_F(HttpTest, AStalledBodyFailsWhileTheIdleHookKeepsRunning) {
  HttpReply reply;
  reply.body = Bytes(5000);
  reply.stall_after = 1000;
  reply.stall_ms = 20000;  // ends early when the server stops
  server.SetReply("stall", reply);
  // Far shorter than the server's pause, so the client's own limit has to end the wait.
  http.StallTimeoutMs = 300;
  EventLog log;
  log.Attach(http);
  int idles = 0;
  http.OnIdle = [&] { ++idles; };
  TMemoryStream stream;
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("stall"), stream); }), "Transfer stalled: no data received for 300 ms");
  // The hook must run several times within the 300 ms, since it is the only place where a caller
  // can react while no data comes.
  EXPECT_GE(idles, 3);
  EXPECT_EQ(Content(stream), reply.body.substr(0, 1000));
  EXPECT_EQ(log.events.front(), "begin:5000");
  EXPECT_EQ(log.events.back(), "end");
  EXPECT_FALSE(http.Connected());
}

TEST_F(HttpTest, DisconnectFromTheIdleHookCutsAStallAtOnce) {
  HttpReply reply;
  reply.body = Bytes(5000);
  reply.stall_after = 1000;
  reply.stall_ms = 20000;
  server.SetReply("stall", reply);
  // A minute is longer than the server's pause, so the test can pass only through Disconnect.
  http.StallTimeoutMs = 60000;
  int idles = 0;
  http.OnIdle = [&] {
    if (++idles == 3) http.Disconnect();
  };
  TMemoryStream stream;
  http.Get(Url("stall"), stream);
  // Exactly 3: after Disconnect the hook must not be called again.
  EXPECT_EQ(idles, 3);
  EXPECT_TRUE(http.WasDisconnected());
  EXPECT_EQ(Content(stream), reply.body.substr(0, 1000));
}

TEST_F(HttpTest, DisconnectBeforeTheHeadersFailsWithNotConnected) {
  HttpReply reply;
  reply.body = "late";
  reply.header_delay_ms = 20000;
  server.SetReply("late", reply);
  EventLog log;
  log.Attach(http);
  // The idle hook also runs while the client waits for the headers. With no response yet there is
  // no part to return, so this Disconnect ends in an exception.
  http.OnIdle = [&] { http.Disconnect(); };
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("late")); }), "Not Connected");
  EXPECT_TRUE(log.events.empty());
}

TEST_F(HttpTest, ABodyCutBeforeItsLengthFailsAndKeepsThePart) {
  HttpReply reply;
  reply.body = Bytes(10000);
  reply.cut_after = 5000;
  server.SetReply("cut", reply);
  EventLog log;
  log.Attach(http);
  TMemoryStream stream;
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("cut"), stream); }), "Connection closed after 5000 of 10000 bytes");
  EXPECT_EQ(Content(stream), reply.body.substr(0, 5000));
  EXPECT_EQ(log.events.back(), "end");
  EXPECT_FALSE(http.WasDisconnected());

  reply.chunked = true;
  reply.chunk_size = 1000;
  server.SetReply("cut", reply);
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("cut")); }), "Connection closed before the end of the body");
  // The caller can tell a body cut short from other failures.
  EXPECT_THROW(http.Get(Url("cut")), EBodyCutShort);
  server.SetStatus("gone", 404);
  try {
    http.Get(Url("gone"));
  } catch (const EBodyCutShort&) {
    ADD_FAILURE() << "an error status counts as a body cut short";
  } catch (const Exception&) {
  }
}

// A length of 2^63 or more does not fit the response's 64-bit ContentLength: it reads as the
// largest one, and the body that then ends at the close of the connection is short of it.
TEST_F(HttpTest, ALengthBeyond64BitsSaturatesAndTheBodyIsShort) {
  for (const char* announced : {"9223372036854775807", "9223372036854775808", "184467440737095516160"}) {
    SCOPED_TRACE(announced);
    HttpReply reply;
    reply.body = "abc";
    reply.announced_length = announced;
    server.SetReply("huge", reply);
    EventLog log;
    log.Attach(http);
    TMemoryStream stream;
    try {
      http.Get(Url("huge"), stream);
      ADD_FAILURE() << "no exception";
    } catch (const EBodyCutShort& e) {
      EXPECT_EQ(e.Message(), "Connection closed after 3 of 9223372036854775807 bytes");
    }
    EXPECT_EQ(http.Response.ContentLength, INT64_MAX);
    EXPECT_EQ(Content(stream), "abc");
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.front(), "begin:9223372036854775807");
    EXPECT_EQ(log.events.back(), "end");
  }
}

TEST_F(HttpTest, AKeptConnectionIsReusedUntilDisconnect) {
  server.SetFile("a", "1");
  EXPECT_FALSE(http.Connected());
  http.Disconnect();  // nothing to close
  http.Get(Url("a"));
  EXPECT_TRUE(http.Connected());
  http.Get(Url("a"));
  http.Disconnect();
  EXPECT_FALSE(http.Connected());
  http.Get(Url("a"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The same client port means the same connection; after Disconnect a new one has to be opened.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_NE(requests[1].remote_port, requests[2].remote_port);

  HttpReply closing;
  closing.body = "2";
  closing.close_connection = true;
  server.SetReply("b", closing);
  http.Get(Url("b"));
  // When the server announces the close, the connection is not kept after the body.
  EXPECT_FALSE(http.Connected());
}

TEST_F(HttpTest, AFailingEventHandlerEndsTheGetWithItsException) {
  server.SetFile("x", Bytes(100000));
  int ends = 0;
  // The exception from the handler must pass through Get unchanged, and OnWorkEnd must still run
  // once.
  http.OnWork = [](TWorkMode, int64_t) { throw Exception("Disk full"); };
  http.OnWorkEnd = [&](TWorkMode) { ++ends; };
  EXPECT_EQ(ErrorOf([&] { http.Get(Url("x")); }), "Disk full");
  EXPECT_EQ(ends, 1);
  // The handler would throw again. Without it, the same component must be able to fetch the whole
  // body.
  http.OnWork = nullptr;
  EXPECT_EQ(http.Get(Url("x")).size(), 100000u);
}

TEST(HttpsTest, AServerCertificateThatCannotBeVerifiedIsRefused) {
  test::TempDir dir;
  std::string cert = dir.Path() + "cert.pem", key = dir.Path() + "key.pem";
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                        "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
  HttpServer server(test::HttpsFiles{cert, key});
  server.SetFile("version.kel", "v");
  // The refusal comes from this server's certificate also when the environment names a
  // proxy: the component never goes through one.
  ScopedEnv no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
  for (const char* variable : {"", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    ScopedEnv proxy(*variable ? variable : "KELPATCHER_UNUSED", DeadProxy().c_str());
    TIdHTTP http;
    try {
      http.Get(server.BaseUrl() + "version.kel");
      FAIL() << "a self-signed certificate was accepted";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.Message()).find("certificate"), std::string::npos) << e.Message();
    }
  }
}

}  // namespace
}  // namespace kel
