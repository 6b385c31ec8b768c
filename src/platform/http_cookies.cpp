// The cookie store of the HTTP component: Set-Cookie parsing, domain and path matching
// in the simple form of the cookie rules of the web, and the Cookie header of a request.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/http.h"

namespace kel {
namespace {

// The callers use the other fields only when ok is true, which ParseUrl sets once the URL parses
// and has a host. Scheme and host are then in lower case, so later comparisons can be exact, and
// path begins with "/".
struct UrlParts {
  bool ok = false;
  std::string scheme, host, path;
};

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Copies the part into a string before freeing libcurl's buffer. A part the URL lacks gives an
// empty string, and curl_free accepts null.
std::string UrlPart(CURLU* h, CURLUPart part) {
  char* value = nullptr;
  std::string out;
  if (curl_url_get(h, part, &value, 0) == CURLUE_OK && value) out = value;
  curl_free(value);
  return out;
}

UrlParts ParseUrl(const std::string& url) {
  UrlParts parts;
  CURLU* h = curl_url();
  if (!h) return parts;
  // CURLU_PATH_AS_IS keeps dot segments such as "/a/../b", so cookie paths are matched against the
  // path as the URL spells it.
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK) {
    parts.scheme = Lower(UrlPart(h, CURLUPART_SCHEME));
    parts.host = Lower(UrlPart(h, CURLUPART_HOST));
    parts.path = UrlPart(h, CURLUPART_PATH);
    if (parts.path.empty() || parts.path[0] != '/') parts.path = "/";
    parts.ok = !parts.host.empty();
  }
  curl_url_cleanup(h);
  return parts;
}

bool IsIpAddress(const std::string& host) {
  // A host in brackets is an IPv6 literal.
  if (!host.empty() && host[0] == '[') return true;
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

// The host lies in the cookie's domain: the same name, or a name ending in "." + domain
// (never for an address).
bool DomainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  if (IsIpAddress(host) || host.size() <= domain.size()) return false;
  return host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool PathMatch(const std::string& request_path, const std::string& cookie_path) {
  if (request_path == cookie_path) return true;
  if (request_path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  // The prefix must end at a folder border: "/shop" covers "/shop/cart" but not "/shopping".
  // cookie_path must not be empty, which holds because stored paths begin with "/".
  return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

// The folder of the request path: up to its last "/", or "/" itself.
std::string DefaultPath(const std::string& request_path) {
  size_t last = request_path.rfind('/');
  if (last == std::string::npos || last == 0) return "/";
  return request_path.substr(0, last);
}

// The time `seconds` (above 0) from now; a lifetime beyond what time_t can count ends at its
// largest value instead of overflowing.
time_t ExpiryAfter(long long seconds) {
  const time_t now = std::time(nullptr);
  const time_t latest = std::numeric_limits<time_t>::max();
  if (now < 0 || seconds > static_cast<long long>(latest - now)) return latest;
  return now + static_cast<time_t>(seconds);
}

struct Attribute {
  std::string name, value;
  // Tells "flag" from "flag=", so that CookieText can rebuild either form.
  bool has_value = false;
};

// Splits "name=value; attr=value; flag" into its parts, each trimmed.
bool SplitSetCookie(const std::string& text, Attribute& pair, std::vector<Attribute>& attrs) {
  size_t pos = 0;
  bool first = true;
  // The "<=" gives empty text one empty piece, which is then refused for lacking a name and "=".
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(pos, end - pos);
    pos = end + 1;
    Attribute a;
    // Only the first "=" splits, so "a=b=c" gives the name "a" and the value "b=c".
    size_t eq = piece.find('=');
    a.has_value = eq != std::string::npos;
    a.name = Trim(a.has_value ? piece.substr(0, eq) : piece);
    if (a.has_value) a.value = Trim(piece.substr(eq + 1));
    if (first) {
      if (!a.has_value || a.name.empty()) return false;
      pair = a;
      first = false;
    } else if (!a.name.empty()) {
      attrs.push_back(a);
    }
  }
  return !first;
}

std::string CookieText(const Attribute& pair, const std::vector<Attribute>& attrs) {
  std::string text = pair.name + "=" + pair.value;
  for (const Attribute& a : attrs) {
    text += "; " + a.name;
    if (a.has_value) text += "=" + a.value;
  }
  return text;
}

}  // namespace

void TIdCookieManager::TakeSetCookie(const std::string& url, const std::string& set_cookie) {
  UrlParts where = ParseUrl(url);
  Attribute pair;
  std::vector<Attribute> attrs;
  if (!where.ok || !SplitSetCookie(set_cookie, pair, attrs)) return;

  Cookie cookie;
  cookie.Name = pair.name;
  cookie.Value = pair.value;
  cookie.Domain = where.host;
  cookie.Path = DefaultPath(where.path);
  bool expired = false, has_max_age = false;
  for (const Attribute& a : attrs) {
    std::string name = Lower(a.name);
    if (name == "domain" && !a.value.empty()) {
      std::string domain = Lower(a.value[0] == '.' ? a.value.substr(1) : a.value);
      if (domain.empty()) continue;
      if (!DomainMatch(where.host, domain)) return;  // a host may not set another's cookie
      cookie.Domain = domain;
      cookie.HostOnly = false;
    } else if (name == "path" && !a.value.empty() && a.value[0] == '/') {
      cookie.Path = a.value;
    } else if (name == "secure") {
      cookie.Secure = true;
    } else if (name == "max-age" && !a.value.empty()) {
      char* end = nullptr;
      long long seconds = std::strtoll(a.value.c_str(), &end, 10);
      if (*end != '\0') continue;
      has_max_age = true;
      expired = seconds <= 0;
      cookie.Expires = expired ? 0 : ExpiryAfter(seconds);
    } else if (name == "expires" && !has_max_age) {
      time_t when = curl_getdate(a.value.c_str(), nullptr);
      if (when == -1) continue;
      expired = when <= std::time(nullptr);
      cookie.Expires = expired ? 0 : when;
    }
  }

  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.Name == cookie.Name && c.Domain == cookie.Domain && c.Path == cookie.Path;
  });
  if (expired) {
    if (same != cookies_.end()) cookies_.erase(same);
    return;
  }
  bool accept = true;
  if (OnNewCookie) OnNewCookie(CookieText(pair, attrs), accept);
  if (!accept) return;
  // The handler may have changed the store (through this manager): find the place anew.
  same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.Name == cookie.Name && c.Domain == cookie.Domain && c.Path == cookie.Path;
  });
  if (same != cookies_.end()) {
    *same = cookie;
  } else {
    cookies_.push_back(cookie);
  }
}

std::string TIdCookieManager::CookieHeaderFor(const std::string& url) const {
  UrlParts where = ParseUrl(url);
  if (!where.ok) return std::string();
  time_t now = std::time(nullptr);
  std::vector<const Cookie*> matching;
  for (const Cookie& c : cookies_) {
    // Expired cookies are only passed over here, since this method is const; they stay in the
    // store.
    if (c.Expires != 0 && c.Expires <= now) continue;
    if (c.HostOnly ? where.host != c.Domain : !DomainMatch(where.host, c.Domain)) continue;
    if (!PathMatch(where.path, c.Path)) continue;
    if (c.Secure && where.scheme != "https") continue;
    // The pointers stay valid because nothing changes cookies_ before the header is built.
    matching.push_back(&c);
  }
  // Longer paths first; among equal paths the older cookie first.
  std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    return a->Path.size() > b->Path.size();
  });
  std::string header;
  for (const Cookie* c : matching) {
    if (!header.empty()) header += "; ";
    header += c->Name + "=" + c->Value;
  }
  return header;
}

}  // namespace kel
