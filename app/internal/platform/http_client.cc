#include "app/internal/platform/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/internal/base/quote.h"
#include "app/internal/platform/content_decoder.h"
#include "app/internal/platform/curl_failure.h"

namespace vindle {
namespace {

// Redirects followed: the tenth redirect response in a row fails.
constexpr int kMaxRequests = 10;

// libcurl's read buffer; larger than its default to cut the number of
// callbacks on big bodies.
constexpr long kBufferSize = 256 * 1024;

struct CurlUrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

char AsciiLower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// `url` with the password of its user information, if any, as "***". Works
// on any text: the authority is what follows "//" up to "/", "?" or "#".
std::string MaskPassword(std::string_view url) {
  const size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  const size_t start = slashes + 2;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::string UrlPartOrEmpty(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(h, part, &s, flags) != CURLUE_OK || s == nullptr) {
    return "";
  }
  std::string out(s);
  curl_free(s);
  return out;
}

// The reason a URL does not parse, in lower case.
std::string UrlReason(CURLUcode rc, std::string_view text) {
  if (rc == CURLUE_BAD_HOSTNAME) {
    // Name the first character that may not appear in a host name.
    const size_t slashes = text.find("//");
    if (slashes != std::string_view::npos) {
      std::string_view host = text.substr(slashes + 2);
      host = host.substr(0, std::min(host.find_first_of("/?#"), host.size()));
      const size_t at = host.rfind('@');
      if (at != std::string_view::npos) host.remove_prefix(at + 1);
      for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f ||
            std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
          return "invalid character " + Quote(std::string(1, c)) +
                 " in host name";
        }
      }
    }
    return "invalid host name";
  }
  if (rc == CURLUE_BAD_PORT_NUMBER) return "invalid port after host";
  std::string reason = curl_url_strerror(rc);
  if (!reason.empty()) reason[0] = AsciiLower(reason[0]);
  return reason;
}

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

Error GetFailure(const Url& url, Error cause) {
  return Error::Wrap("Get " + Quote(url.ForDisplay()) + ": ", std::move(cause));
}

// Failures met while reading a body whole are not tried again, whatever
// their errno; the deadline stays what it is.
Error NotRetried(const Error& e) {
  if (e.kind() == Error::Kind::kDeadline) return e;
  return Error(e.text());
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- Url ------------------------------------------------------------------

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
  const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, s.c_str(),
                                    CURLU_URLENCODE | CURLU_ALLOW_SPACE);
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
  u.scheme_ = Lower(UrlPartOrEmpty(h, CURLUPART_SCHEME));
  u.host_ = UrlPartOrEmpty(h, CURLUPART_HOST);
  if (u.full_.empty() || u.host_.empty()) return Error("missing host");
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
  if (HasControlByte(location))
    return Error("invalid control character in URL");
  CurlUrl h(curl_url());
  if (!h) return Error("out of memory");
  if (curl_url_set(h.get(), CURLUPART_URL, full_.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Error("invalid base URL");
  }
  const std::string loc(location);
  const CURLUcode rc = curl_url_set(
      h.get(), CURLUPART_URL, loc.c_str(),
      CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(UrlReason(rc, location));
  return FromCurl(h.get());
}

bool Url::SameOrigin(const Url& other) const {
  return scheme_ == other.scheme_ && EqualsIgnoreCase(host_, other.host_) &&
         port_ == other.port_;
}

bool ValidHeaderFieldValue(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

// ---- one request ----------------------------------------------------------

namespace {

struct Transfer {
  enum class Mode {
    kNone,        // head not in yet
    kStop,        // body not read
    kRedirect,    // a redirect to follow; body not read
    kHeaderOnly,  // read only as far as the gzip header, then stop
    kStream,      // json/xml body handed to the handler as it arrives
    kWhole,       // any other body: read to its end
  };

  CURL* curl = nullptr;
  ResponseHandler* handler = nullptr;

  // Head of the response being received.
  bool head_done = false;
  long status = 0;
  bool have_type = false, have_encoding = false, have_location = false;
  std::string content_type, content_encoding, location;

  Mode mode = Mode::kNone;
  bool want_body = false;
  bool handler_done = false;  // OnBody asked for no more
  bool stopped = false;       // we ended the transfer on purpose
  std::unique_ptr<ContentDecoder> decoder;
  Status attempt_error;  // fails Get as it is
  Status read_error;     // a streamed body broke off

  void ResetHead() {
    status = 0;
    have_type = have_encoding = have_location = false;
    content_type.clear();
    content_encoding.clear();
    location.clear();
  }

  ResponseHead Head() const { return {status, content_type, content_encoding}; }

  // Decides at the end of the final head what to do with the body. Returns
  // false to end the transfer now.
  bool DecideAtHead() {
    if (IsRedirect(status) && !location.empty()) {
      mode = Mode::kRedirect;
      return false;
    }
    Result<std::unique_ptr<ContentDecoder>> dec =
        ContentDecoder::ForEncoding(content_encoding);
    if (!dec.ok()) {
      attempt_error = dec.error();
      return false;
    }
    decoder = std::move(dec).value();
    want_body = handler->OnHead(Head());
    if (status == 204) {
      mode = Mode::kStop;
      return false;
    }
    const std::string type = Lower(content_type);
    const bool streamed = type.find("json") != std::string::npos ||
                          type.find("xml") != std::string::npos;
    if (!streamed) {
      mode = Mode::kWhole;
    } else if (want_body) {
      mode = Mode::kStream;
    } else if (!decoder->HeaderRead()) {
      mode = Mode::kHeaderOnly;
    } else {
      mode = Mode::kStop;
      return false;
    }
    return true;
  }

  void OnHeaderLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
      ResetHead();
      return;
    }
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!have_type && EqualsIgnoreCase(name, "Content-Type")) {
      have_type = true;
      content_type = value;
    } else if (!have_encoding && EqualsIgnoreCase(name, "Content-Encoding")) {
      have_encoding = true;
      content_encoding = value;
    } else if (!have_location && EqualsIgnoreCase(name, "Location")) {
      have_location = true;
      location = value;
    }
  }

  // Returns false to end the transfer.
  bool OnData(std::string_view data) {
    switch (mode) {
      case Mode::kHeaderOnly: {
        Status st = decoder->Write(data, [](std::string_view) { return true; });
        if (!st.ok()) attempt_error = st;
        return st.ok() && !decoder->HeaderRead();
      }
      case Mode::kStream: {
        Status st = decoder->Write(data, [this](std::string_view chunk) {
          handler_done = !handler->OnBody(chunk);
          return !handler_done;
        });
        if (!st.ok()) {
          if (!decoder->HeaderRead()) {
            attempt_error = st;
          } else {
            read_error = st;
          }
          return false;
        }
        return !handler_done;
      }
      case Mode::kWhole: {
        Status st = decoder->Write(data, [this](std::string_view chunk) {
          if (want_body && !handler_done)
            handler_done = !handler->OnBody(chunk);
          return true;
        });
        if (!st.ok()) {
          if (!decoder->HeaderRead()) {
            attempt_error = st;
          } else {
            failed_reading = st;
          }
          return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // A body read whole whose decoding failed part-way: fails Get in the
  // `Get "<url>": ` form.
  Status failed_reading;
};

size_t HeaderCallback(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // interim response; the real one follows
      t->ResetHead();
      return len;
    }
    t->status = code;
    t->head_done = true;
    if (!t->DecideAtHead()) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  t->OnHeaderLine(line);
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  if (!t->OnData(std::string_view(data, len))) {
    t->stopped = true;
    return len == 0 ? CURL_WRITEFUNC_ERROR : 0;
  }
  return len;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

// ---- the client -----------------------------------------------------------

HttpClient::HttpClient(std::string user_agent)
    : user_agent_(std::move(user_agent)),
      error_buffer_(new char[CURL_ERROR_SIZE]) {
  GlobalInit();
  CURL* c = curl_easy_init();
  curl_ = c;
  if (c == nullptr) return;
  error_buffer_[0] = '\0';
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A lookup cut off by the deadline must not be waited for: libcurl would
  // otherwise join its resolver thread, which can sit in getaddrinfo for
  // as long as the system's resolver settings allow (a minute and more). The
  // thread is left to end on its own.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer_.get());
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // in-memory store
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust roots as OpenSSL defines them: libcurl's compiled-in bundle
  // would otherwise win over these two variables.
  const std::string cert_file = EnvOrEmpty("SSL_CERT_FILE");
  const std::string cert_dir = EnvOrEmpty("SSL_CERT_DIR");
  if (!cert_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, cert_file.c_str());
  }
  if (!cert_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, cert_dir.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCallback);
}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<ResponseHead> HttpClient::Get(
    const Url& url, const std::vector<HttpHeader>& origin_headers,
    const Deadline& deadline, ResponseHandler* handler) {
  CURL* c = static_cast<CURL*>(curl_);
  if (c == nullptr) return GetFailure(url, Error("out of memory"));

  // Refuse a value that would break the request (or inject headers into
  // it) before anything is sent. The value itself is never shown.
  std::vector<std::string> origin_lines;
  for (const HttpHeader& h : origin_headers) {
    if (!ValidHeaderFieldValue(h.value)) {
      return GetFailure(
          url, Error("invalid header field value for " + Quote(h.name)));
    }
    const std::string_view value = TrimBlanks(h.value);
    // "Name;" is libcurl's way to send a header with an empty value.
    origin_lines.push_back(value.empty() ? h.name + ";"
                                         : h.name + ": " + std::string(value));
  }

  Url current = url;
  for (int requests = 1;; ++requests) {
    if (current.scheme() != "http" && current.scheme() != "https") {
      return GetFailure(current, Error("unsupported protocol scheme " +
                                       Quote(current.scheme())));
    }
    const auto remaining = deadline.Remaining();
    if (remaining <= Clock::duration::zero()) {
      return GetFailure(current, Deadline::Exceeded());
    }
    const long timeout_ms = static_cast<long>(std::ceil(
        std::chrono::duration<double, std::milli>(remaining).count()));

    curl_slist* raw = nullptr;
    raw = curl_slist_append(raw, "Accept:");
    raw = curl_slist_append(raw, "Accept-Encoding: gzip, deflate");
    if (current.scheme() == "https" && current.SameOrigin(url)) {
      for (const std::string& line : origin_lines) {
        raw = curl_slist_append(raw, line.c_str());
      }
    }
    Slist headers(raw);
    if (!headers) return GetFailure(current, Error("out of memory"));

    Transfer t;
    t.curl = c;
    t.handler = handler;
    curl_easy_setopt(c, CURLOPT_URL, current.ForRequest().c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    error_buffer_[0] = '\0';
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

    if (!t.attempt_error.ok()) return t.attempt_error.error();
    if (!t.failed_reading.ok()) {
      return GetFailure(current, NotRetried(t.failed_reading.error()));
    }

    Status failure;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
      CurlFailure f;
      f.code = rc;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &f.os_errno);
      curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &f.verify_result);
      f.detail = error_buffer_.get();
      f.scheme = current.scheme();
      f.host = current.host();
      f.port = current.port();
      char* ip = nullptr;
      long port = 0;
      if (curl_easy_getinfo(c, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip &&
          *ip && curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &port) == CURLE_OK &&
          port != 0) {
        f.local = std::string(ip) + ":" + std::to_string(port);
        ip = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip &&
            *ip &&
            curl_easy_getinfo(c, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) {
          f.remote = std::string(ip) + ":" + std::to_string(port);
        }
      }
      failure = DescribeCurlFailure(f);
      if (!t.head_done) return GetFailure(current, failure.error());
    }

    if (t.mode == Transfer::Mode::kRedirect) {
      Result<Url> next = current.Resolve(t.location);
      if (!next.ok()) {
        return GetFailure(current, Error("failed to parse Location header " +
                                         Quote(MaskPassword(t.location)) +
                                         ": " + next.error().text()));
      }
      if (requests >= kMaxRequests) {
        return GetFailure(next.value(),
                          Error("stopped after " +
                                std::to_string(kMaxRequests) + " redirects"));
      }
      current = std::move(next).value();
      continue;
    }

    // The final response. A failure here came while the body was read.
    const bool early_end = !failure.ok() && failure.error().text() == "unexpected EOF";
    const bool header_cut =
        t.decoder && !t.decoder->HeaderRead() && !t.decoder->Empty();
    switch (t.mode) {
      case Transfer::Mode::kHeaderOnly:
      case Transfer::Mode::kStream:
      case Transfer::Mode::kWhole:
        if (header_cut) {
          // The gzip header is read before the response is handed over.
          if (!failure.ok() && !early_end) {
            return GetFailure(current, NotRetried(failure.error()));
          }
          return Error("unexpected EOF");
        }
        break;
      default:
        break;
    }
    if (t.mode == Transfer::Mode::kStream) {
      if (!failure.ok() && t.read_error.ok()) t.read_error = failure;
      if (t.read_error.ok() && !t.handler_done && !t.stopped) {
        t.read_error = t.decoder->Finish();
      }
    } else if (t.mode == Transfer::Mode::kWhole) {
      // Reading the whole body: an early end is no failure.
      if (!failure.ok() && !early_end) {
        return GetFailure(current, NotRetried(failure.error()));
      }
    } else if (!failure.ok() && !early_end) {
      // kHeaderOnly: the body ended before its (empty) gzip header.
      return GetFailure(current, NotRetried(failure.error()));
    }
    handler->OnBodyEnd(t.read_error);
    return t.Head();
  }
}

}  // namespace vindle
