#include "app/internal/platform/http/http_client.h"
#include "app/internal/platform/http/http_client_factory.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "app/internal/base/ascii.h"
#include "app/internal/base/quote.h"
#include "app/internal/platform/http/curl_transfer.h"

namespace vindle {
namespace {

// Redirects followed: the tenth redirect response in a row fails.
constexpr int kMaxRequests = 10;

// libcurl's read buffer: its default, 16 KiB. Over TLS a read returns at
// most one record (16 KiB), so a larger buffer gives no larger pieces: 256
// KiB made the 38 MB run 1.01x slower, not faster, and cost 240 KB more
// (bench/README.md, "The decode beside the transfer").
constexpr long kBufferSize = 16 * 1024;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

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
}

CurlHttpClient::~CurlHttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<Response> CurlHttpClient::Get(
    const std::string& url_text, const std::vector<HttpHeader>& host_headers,
    const Deadline& deadline, BodySink* sink) {
  Result<Url> parsed = Url::Parse(url_text);
  if (!parsed.ok()) return parsed.error();
  const Url& url = parsed.value();
  CURL* c = static_cast<CURL*>(curl_);
  if (c == nullptr) return GetFailure(url.ForDisplay(), Error("out of memory"));

  // Refuse a value that would break the request (or inject headers into
  // it) before anything is sent. The value itself is never shown.
  std::vector<std::string> host_lines;
  for (const HttpHeader& h : host_headers) {
    if (HasControlByte(h.value, /*tab_allowed=*/true)) {
      return GetFailure(
          url.ForDisplay(),
          Error("invalid header field value for " + Quote(h.name)));
    }
    const std::string_view value = TrimBlanks(h.value);
    // "Name;" is libcurl's way to send a header with an empty value.
    host_lines.push_back(value.empty() ? h.name + ";"
                                       : h.name + ": " + std::string(value));
  }

  Url current = url;
  for (int requests = 1;; ++requests) {
    const std::string& shown = current.ForDisplay();
    if (current.scheme() != "http" && current.scheme() != "https") {
      return GetFailure(shown, Error("unsupported protocol scheme " +
                                     Quote(current.scheme())));
    }

    curl_slist* raw = nullptr;
    raw = curl_slist_append(raw, "Accept:");
    raw = curl_slist_append(raw, "Accept-Encoding: gzip, deflate");
    if (current.scheme() == "https" && current.SameHost(url)) {
      for (const std::string& line : host_lines) {
        raw = curl_slist_append(raw, line.c_str());
      }
    }
    Slist headers(raw);
    if (!headers) return GetFailure(shown, Error("out of memory"));

    Result<TransferEnd> end = RunTransfer(c, current, headers.get(), deadline,
                                          sink, error_buffer_.get());
    if (!end.ok()) return end.error();
    if (!end.value().redirect) return std::move(end).value().response;

    const std::string& location = *end.value().redirect;
    Result<Url> next = current.Resolve(location);
    if (!next.ok()) {
      return GetFailure(shown, Error("failed to parse Location header " +
                                     Quote(MaskPassword(location)) + ": " +
                                     next.error().text()));
    }
    if (requests >= kMaxRequests) {
      return GetFailure(next.value().ForDisplay(),
                        Error("stopped after " + std::to_string(kMaxRequests) +
                              " redirects"));
    }
    current = std::move(next).value();
  }
}

}  // namespace vindle
