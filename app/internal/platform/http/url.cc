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

// The host part of a URL-like text: after the scheme and its slashes, after
// the last "@", up to the next "/", "\", "?" or "#".
std::string_view HostPart(std::string_view text) {
  size_t start = SchemeLength(text);
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) {
    ++start;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, std::min(rest.find_first_of("/\\?#"), rest.size()));
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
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
