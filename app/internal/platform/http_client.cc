#include "app/internal/platform/http_client.h"
#include "app/internal/platform/http_client_factory.h"

#include <curl/curl.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/internal/base/ascii.h"
#include "app/internal/platform/content_decoder.h"
#include "app/internal/platform/curl_failure.h"
#include "app/internal/platform/quote.h"

namespace vindle {
namespace {

// Redirects followed: the tenth redirect response in a row fails.
constexpr int kMaxRequests = 10;

// libcurl's read buffer; larger than its default to cut the number of
// callbacks on big bodies.
constexpr long kBufferSize = 256 * 1024;

// The most of a redirect's body read (and dropped) to keep the connection.
constexpr size_t kMaxRedirectBody = 64 * 1024;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Failures met while the final response is taken in are not tried again,
// whatever their errno; the deadline stays what it is.
Error NotRetried(const Error& e) {
  if (e.Is(Error::Kind::kDeadline)) return Deadline::Exceeded();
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

// One request and its response on the wire: libcurl's callbacks feed it.
struct Transfer {
  enum class Mode {
    kHead,        // the head is not in yet
    kRedirect,    // a redirect: its body is read and dropped
    kHeaderOnly,  // body not wanted: read only as far as the gzip header
    kBody,        // the body goes to the sink
    kStopped,     // nothing more is read
  };

  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  const Deadline* deadline = nullptr;

  // Head of the response being received.
  bool head_done = false;
  long status = 0;
  bool have_type = false, have_encoding = false, have_location = false;
  std::string content_type, content_encoding, location;

  Mode mode = Mode::kHead;
  size_t redirect_body = 0;
  std::unique_ptr<ContentDecoder> decoder;
  bool handed_over = false;  // sink->OnHead was called
  bool sink_done = false;    // the sink wanted no more
  bool by_us = false;        // a callback ended the transfer on purpose

  // The one failure a callback met. Before the response is handed over
  // (the gzip header read) it fails the request; after, it ends the body.
  Status failure;
  // `failure` is the content decoder's, met before the hand-over: it is
  // the cause alone, without `Get "<url>": `.
  bool bare = false;

  void ResetHead() {
    status = 0;
    have_type = have_encoding = have_location = false;
    content_type.clear();
    content_encoding.clear();
    location.clear();
  }

  ResponseHead Head() const { return {status, content_type, content_encoding}; }

  // The body is handed over once the gzip header, if any, has been read.
  bool HandedOver() const { return handed_over && decoder->HeaderRead(); }

  // Decides at the end of the final head what to do with the body. Returns
  // false to end the transfer now.
  bool DecideAtHead() {
    if (IsRedirect(status) && !location.empty()) {
      mode = Mode::kRedirect;
      return true;
    }
    Result<std::unique_ptr<ContentDecoder>> dec =
        ContentDecoder::ForEncoding(content_encoding);
    if (!dec.ok()) {
      failure = dec.error();
      bare = true;
      return false;
    }
    decoder = std::move(dec).value();
    handed_over = true;
    const bool wanted = sink->OnHead(Head());
    if (status == 204) {
      mode = Mode::kStopped;
      return false;
    }
    if (wanted) {
      mode = Mode::kBody;
    } else if (!decoder->HeaderRead()) {
      mode = Mode::kHeaderOnly;
    } else {
      mode = Mode::kStopped;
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
    if (!have_type && EqualsIgnoreAsciiCase(name, "Content-Type")) {
      have_type = true;
      content_type = value;
    } else if (!have_encoding &&
               EqualsIgnoreAsciiCase(name, "Content-Encoding")) {
      have_encoding = true;
      content_encoding = value;
    } else if (!have_location && EqualsIgnoreAsciiCase(name, "Location")) {
      have_location = true;
      location = value;
    }
  }

  // Returns false to end the transfer.
  bool OnData(std::string_view data) {
    switch (mode) {
      case Mode::kRedirect:
        redirect_body += data.size();
        return redirect_body <= kMaxRedirectBody;
      case Mode::kHeaderOnly: {
        Status st = decoder->Write(data, [](std::string_view) { return true; });
        if (!st.ok()) {
          failure = st;
          bare = true;
          return false;
        }
        return !decoder->HeaderRead();
      }
      case Mode::kBody: {
        // One piece of at most 64 KiB at a time, the deadline looked at
        // before each: a small body may inflate without end.
        Status st = decoder->Write(data, [this](std::string_view piece) {
          if (deadline->Passed()) {
            failure = Deadline::Exceeded();
            return false;
          }
          sink_done = !sink->OnBody(piece);
          return !sink_done;
        });
        if (!st.ok()) {
          failure = st;
          bare = !decoder->HeaderRead();
        }
        return failure.ok() && !sink_done;
      }
      default:
        return false;
    }
  }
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
      t->by_us = true;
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
    t->by_us = true;
    return len == 0 ? CURL_WRITEFUNC_ERROR : 0;
  }
  return len;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// What libcurl says about a transfer that failed.
CurlFailure FailureOf(CURL* c, CURLcode rc, const char* detail, const Url& url,
                      const Deadline& deadline, bool head_done) {
  CurlFailure f;
  f.code = rc;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &f.os_errno);
  curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &f.verify_result);
  f.detail = detail;
  f.scheme = url.scheme();
  f.host = url.host();
  f.port = url.port();
  f.deadline_passed = deadline.Passed();
  f.head_done = head_done;
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
      curl_easy_getinfo(c, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK &&
      port != 0) {
    f.peer = std::string(ip) + ":" + std::to_string(port);
  }
  ip = nullptr;
  port = 0;
  if (curl_easy_getinfo(c, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip && *ip &&
      curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &port) == CURLE_OK &&
      port != 0) {
    f.local = std::string(ip) + ":" + std::to_string(port);
    f.remote = f.peer;
  }
  return f;
}

}  // namespace

Error GetFailure(std::string_view url, Error cause) {
  return Error::Wrap("Get " + Quote(url) + ": ", std::move(cause));
}

bool ValidHeaderFieldValue(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

HttpClientFactory& CurlHttpClients() {
  class Factory : public HttpClientFactory {
   public:
    std::unique_ptr<HttpClient> New(const std::string& user_agent) override {
      return std::make_unique<CurlHttpClient>(user_agent);
    }
  };
  static Factory factory;
  return factory;
}

CurlHttpClient::CurlHttpClient(std::string user_agent)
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
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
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

CurlHttpClient::~CurlHttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<Response> CurlHttpClient::Get(
    const Url& url, const std::vector<HttpHeader>& origin_headers,
    const Deadline& deadline, BodySink* sink) {
  CURL* c = static_cast<CURL*>(curl_);
  if (c == nullptr) return GetFailure(url.ForDisplay(), Error("out of memory"));

  // Refuse a value that would break the request (or inject headers into
  // it) before anything is sent. The value itself is never shown.
  std::vector<std::string> origin_lines;
  for (const HttpHeader& h : origin_headers) {
    if (!ValidHeaderFieldValue(h.value)) {
      return GetFailure(
          url.ForDisplay(),
          Error("invalid header field value for " + Quote(h.name)));
    }
    const std::string_view value = TrimBlanks(h.value);
    // "Name;" is libcurl's way to send a header with an empty value.
    origin_lines.push_back(value.empty() ? h.name + ";"
                                         : h.name + ": " + std::string(value));
  }

  Url current = url;
  for (int requests = 1;; ++requests) {
    const std::string& shown = current.ForDisplay();
    if (current.scheme() != "http" && current.scheme() != "https") {
      return GetFailure(shown, Error("unsupported protocol scheme " +
                                     Quote(current.scheme())));
    }
    const auto remaining = deadline.Remaining();
    if (remaining <= Clock::duration::zero()) {
      return GetFailure(shown, Deadline::Exceeded());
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
    if (!headers) return GetFailure(shown, Error("out of memory"));

    Transfer t;
    t.curl = c;
    t.sink = sink;
    t.deadline = &deadline;
    curl_easy_setopt(c, CURLOPT_URL, current.ForRequest().c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    error_buffer_[0] = '\0';
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

    // The transfer's one outcome: the failure a callback met, else
    // libcurl's own.
    bool cut_short = false;
    if (t.failure.ok() && rc != CURLE_OK &&
        !(rc == CURLE_WRITE_ERROR && t.by_us)) {
      const CurlFailure f =
          FailureOf(c, rc, error_buffer_.get(), current, deadline, t.head_done);
      t.failure = DescribeCurlFailure(f);
      cut_short = EndedEarly(f);
    }

    if (!t.head_done) return GetFailure(shown, t.failure.error());

    if (t.mode == Transfer::Mode::kRedirect) {
      // A failure while the redirect's body was dropped does not matter.
      Result<Url> next = current.Resolve(t.location);
      if (!next.ok()) {
        return GetFailure(shown, Error("failed to parse Location header " +
                                       Quote(MaskPassword(t.location)) + ": " +
                                       next.error().text()));
      }
      if (requests >= kMaxRequests) {
        return GetFailure(next.value().ForDisplay(),
                          Error("stopped after " +
                                std::to_string(kMaxRequests) + " redirects"));
      }
      current = std::move(next).value();
      continue;
    }

    // The final response.
    if (!t.handed_over) return t.failure.error();  // no content decoder
    if (!t.decoder->HeaderRead() && !t.decoder->Empty()) {
      // The body ended or failed inside the gzip header.
      if (t.failure.ok() || cut_short) return Error("unexpected EOF");
      if (t.bare) return t.failure.error();
      return GetFailure(shown, NotRetried(t.failure.error()));
    }
    Response r{t.Head(), {}, shown};
    if (t.mode == Transfer::Mode::kHeaderOnly) {
      if (!t.failure.ok() && !cut_short) {
        return GetFailure(shown, NotRetried(t.failure.error()));
      }
      return r;
    }
    if (t.mode != Transfer::Mode::kBody) return r;
    if (t.failure.ok() && !t.sink_done) {
      // libcurl saw the body end: it must not end inside compressed data.
      t.failure = t.decoder->Finish();
      cut_short = !t.failure.ok();
    }
    if (!t.failure.ok()) {
      r.body_end.way =
          cut_short ? BodyEnd::Way::kCutShort : BodyEnd::Way::kFailed;
      r.body_end.failure = t.failure;
    }
    return r;
  }
}

}  // namespace vindle
