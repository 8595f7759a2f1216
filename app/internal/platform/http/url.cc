#include "app/internal/platform/http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app/internal/base/ascii.h"
#include "app/internal/base/quote.h"
#include "app/internal/base/utf8.h"

namespace vindle {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlFree {
  void operator()(char* s) const { curl_free(s); }
};

std::string UrlPartOrEmpty(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(h, part, &s, flags) != CURLUE_OK || s == nullptr) {
    return "";
  }
  // Freed also when the copy runs out of memory.
  const std::unique_ptr<char, CurlFree> owned(s);
  return std::string(s);
}

bool IsSchemeByte(char c, bool first) {
  if (first) return IsAsciiLetter(c);
  return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
}

// The length of "scheme:" at the start of `text`, or 0.
size_t SchemeLength(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':') return i > 0 ? i + 1 : 0;
    if (!IsSchemeByte(text[i], i == 0)) return 0;
  }
  return 0;
}

// The end of the authority of a URL-like text: it starts after the scheme
// and its slashes and ends at the next "/", "\", "?" or "#". What follows
// is the path, query and fragment.
size_t AuthorityEnd(std::string_view text, size_t* start = nullptr) {
  size_t begin = SchemeLength(text);
  while (begin < text.size() && (text[begin] == '/' || text[begin] == '\\')) {
    ++begin;
  }
  if (start != nullptr) *start = begin;
  return std::min(text.find_first_of("/\\?#", begin), text.size());
}

// The host part of a URL-like text: the authority after its last "@", port
// included.
std::string_view HostPart(std::string_view text) {
  size_t start = 0;
  const size_t end = AuthorityEnd(text, &start);
  std::string_view host = text.substr(start, end - start);
  const size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  return host;
}

// The value of the escape at the start of `escape` ("%" and two
// hexadecimal digits), or -1 when it is not one.
int EscapeValue(std::string_view escape) {
  if (escape.size() < 3 || escape[0] != '%') return -1;
  const int high = AsciiHexValue(escape[1]);
  const int low = AsciiHexValue(escape[2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Where the first "%" of `text[0, end)` that does not begin an escape
// stands, or npos.
size_t BadEscapeAt(std::string_view text, size_t end = std::string_view::npos) {
  for (size_t i = text.find('%'); i < end && i != std::string_view::npos;
       i = text.find('%', i + 1)) {
    if (EscapeValue(text.substr(i, 3)) < 0) return i;
  }
  return std::string_view::npos;
}

// The reason for the bad escape at `at` of `text`: it shows the "%" and at
// most the two bytes after it.
std::string BadEscapeReason(std::string_view text, size_t at) {
  return "invalid URL escape " + Quote(text.substr(at, 3));
}

// A byte that a host name may hold as written.
bool IsHostNameByte(char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The reason an escape in the host of `text` (HostPart) does not parse, or
// "". In a host name an escape must stand for a byte that the name may hold
// as written: "%41" is "A", while "%20", "%25" and "%C3" are refused. In an
// IP literal ("[...]") only the form of an escape is checked. The scan
// stops at the first other byte that may not stand in a host name: the
// reason for that byte is given by the caller's other checks.
std::string HostEscapeReason(std::string_view text) {
  const std::string_view host = HostPart(text);
  if (!host.empty() && host[0] == '[') {
    const size_t at = BadEscapeAt(host, host.find(']'));
    return at == std::string_view::npos ? "" : BadEscapeReason(host, at);
  }
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      const int value = EscapeValue(host.substr(i, 3));
      if (value < 0 || !IsHostNameByte(static_cast<char>(value))) {
        return BadEscapeReason(host, i);
      }
      i += 2;
    } else if (!IsHostNameByte(host[i])) {
      return "";  // the port, or a byte the other checks name
    }
  }
  return "";
}

// The first character of the host that may not appear in a host name
// (a control byte, a blank, some punctuation, or anything outside ASCII,
// taken whole when it is well-formed UTF-8), or "".
std::string BadHostCharacter(std::string_view text) {
  const std::string_view host = HostPart(text);
  for (size_t i = 0; i < host.size(); ++i) {
    const auto u = static_cast<unsigned char>(host[i]);
    if (u >= 0x80) {
      const size_t n = utf8::SequenceLength(host.substr(i));
      return std::string(host.substr(i, n > 0 ? n : 1));
    }
    if (u <= ' ' || u == 0x7f ||
        std::string_view("\"<>\\^`{|}").find(host[i]) !=
            std::string_view::npos) {
      return std::string(1, host[i]);
    }
  }
  return "";
}

// The reason a URL does not parse, in our words.
std::string UrlReason(CURLUcode rc, std::string_view text) {
  if (rc == CURLUE_OUT_OF_MEMORY) return "out of memory";
  if (rc == CURLUE_BAD_PORT_NUMBER) return "invalid port after host";
  if (rc == CURLUE_NO_HOST) return "missing host in URL";
  const std::string bad = BadHostCharacter(text);
  if (!bad.empty()) return "invalid character " + Quote(bad) + " in host name";
  if (rc == CURLUE_BAD_HOSTNAME) return "invalid host name";
  if (rc == CURLUE_MALFORMED_INPUT) return "malformed URL";
  return LowerFirst(curl_url_strerror(rc));
}

}  // namespace

std::string MaskPassword(std::string_view text) {
  const size_t scheme = SchemeLength(text);
  size_t start = scheme;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) {
    ++start;
  }
  // Without a scheme only "//" starts an authority: "/a:b@c" is a path.
  if (scheme == 0 && start < 2) start = 0;
  const bool slashes = start > scheme;
  const size_t end = std::min(text.find_first_of("/\\?#", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon != std::string_view::npos) {
    colon += start;
  } else if (scheme > 0 && !slashes) {
    // "u:pw@host" reads as the scheme "u": the scheme was the user name.
    colon = scheme - 1;
  } else {
    return std::string(text);
  }
  std::string out(text.substr(0, colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

Result<Url> Url::Parse(std::string_view text) {
  const std::string quoted = Quote(MaskPassword(text));
  if (HasControlByte(text)) {
    return Error("parse " + quoted + ": invalid control character in URL");
  }
  // libcurl would take "https:///api/" as the host "api".
  const size_t slashes = text.find("//");
  if (slashes != std::string_view::npos &&
      text.find_first_of("/?#", slashes + 2) == slashes + 2) {
    return Error("parse " + quoted + ": missing host in URL");
  }
  if (const std::string bad = HostEscapeReason(text); !bad.empty()) {
    return Error("parse " + quoted + ": " + bad);
  }
  CurlUrl h(curl_url());
  if (!h) return Error("parse " + quoted + ": out of memory");
  const std::string s(text);
  const CURLUcode rc =
      curl_url_set(h.get(), CURLUPART_URL, s.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return Error("parse " + quoted + ": " + UrlReason(rc, text));
  }
  Result<Url> url = FromCurl(h.get());
  if (!url.ok()) return Error("parse " + quoted + ": " + url.error().text());
  // libcurl sends a "%" that begins no escape in the path or query as it
  // stands, and drops the fragment.
  const std::string_view rest = text.substr(AuthorityEnd(text));
  if (const size_t at = BadEscapeAt(rest); at != std::string_view::npos) {
    return Error("parse " + quoted + ": " + BadEscapeReason(rest, at));
  }
  return url;
}

Result<Url> Url::FromCurl(void* handle) {
  CURLU* h = static_cast<CURLU*>(handle);
  Url u;
  u.full_ = UrlPartOrEmpty(h, CURLUPART_URL);
  u.scheme_ = AsciiLower(UrlPartOrEmpty(h, CURLUPART_SCHEME));
  u.host_ = UrlPartOrEmpty(h, CURLUPART_HOST);
  if (u.full_.empty() || u.host_.empty()) return Error("missing host in URL");
  // libcurl's parser lets bytes outside ASCII through to the host, and the
  // transfer then fails with a text that names no cause.
  if (const std::string bad = BadHostCharacter(u.host_); !bad.empty()) {
    return Error("invalid character " + Quote(bad) + " in host name");
  }
  const std::string port =
      UrlPartOrEmpty(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  u.port_ = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);

  CurlUrl req(curl_url_dup(h));
  if (!req) return Error("out of memory");
  curl_url_set(req.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(req.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(req.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(req.get(), CURLUPART_FRAGMENT, nullptr, 0);
  u.request_ = UrlPartOrEmpty(req.get(), CURLUPART_URL);

  if (UrlPartOrEmpty(h, CURLUPART_PASSWORD).empty()) {
    u.display_ = u.full_;
  } else {
    CurlUrl shown(curl_url_dup(h));
    if (!shown) return Error("out of memory");
    curl_url_set(shown.get(), CURLUPART_PASSWORD, "***", 0);
    u.display_ = UrlPartOrEmpty(shown.get(), CURLUPART_URL);
  }
  return u;
}

Result<Url> Url::Resolve(std::string_view location) const {
  if (HasControlByte(location)) {
    return Error("invalid control character in URL");
  }
  // A relative reference has no host of its own.
  if (SchemeLength(location) > 0 || location.starts_with("//")) {
    if (const std::string bad = HostEscapeReason(location); !bad.empty()) {
      return Error(bad);
    }
  }
  CurlUrl h(curl_url());
  if (!h) return Error("out of memory");
  if (curl_url_set(h.get(), CURLUPART_URL, full_.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return Error("invalid base URL");
  }
  const std::string loc(location);
  const CURLUcode rc = curl_url_set(
      h.get(), CURLUPART_URL, loc.c_str(),
      CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(UrlReason(rc, location));
  return FromCurl(h.get());
}

bool Url::SameHost(const Url& other) const {
  return EqualsIgnoreAsciiCase(host_, other.host_);
}

}  // namespace vindle
