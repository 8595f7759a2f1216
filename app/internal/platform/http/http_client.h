// The HTTP client of the tool over libcurl: one GET at a time under a
// deadline, redirects followed by us, content decoding by us, body pushed to
// the caller as it arrives (usecases/http.h has the contract).
//
// One CurlHttpClient is one libcurl easy handle: it keeps connections for
// reuse and an in-memory cookie store (nothing read from or written to disk;
// libcurl's public-suffix list refuses domain cookies for public suffixes)
// for as long as it lives. A redirect's body is read and dropped (at most
// 64 KiB; a larger one closes the connection) so that a chain of redirects
// to one origin keeps one connection.
//
// Connection settings: HTTP/1.1 only; http and https only; no proxy whatever
// the environment says; peer and host-name verification on, against the
// system's trust roots (SSL_CERT_FILE and SSL_CERT_DIR when set, else
// libcurl's default bundle and directory); no time-out but the deadline;
// libcurl prints nothing and installs no signal handler (SIGPIPE is never
// raised: sends use MSG_NOSIGNAL). A name lookup cut off by the deadline is
// abandoned, not waited for: its thread ends on its own. The path is sent
// as written: dot segments are not removed.
//
// Headers of every request: Host, User-Agent, "Accept-Encoding: gzip,
// deflate", Cookie when the store has one, and the caller's host headers
// on requests over https to the host of the first URL, on any port
// (usecases/http.h has the rule). No Accept.
//
// Content decoding by Content-Encoding (content_decoder.h). The body is
// inflated 64 KiB at a time and the deadline is looked at between the
// steps, so it holds whatever the body inflates to.
//
// Failures read `Get "<url>": <cause>` with the URL of the request that
// failed (see curl_failure.h for the causes and their kinds), except the
// content-decoding failures met before the response is handed over ("gzip:
// invalid header", `no decoder found for content encoding "br"`, "unexpected
// EOF" for a body cut inside the gzip header), which are the cause alone. A
// failure while the final response is taken in, before it is handed over,
// is never of kind kTemporary.
//
// Nothing is thrown through libcurl: a std::bad_alloc inside its callbacks
// stops the transfer and is thrown again by Get once libcurl has returned.

#ifndef VINDLE_PLATFORM_HTTP_HTTP_CLIENT_H_
#define VINDLE_PLATFORM_HTTP_HTTP_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/usecases/http.h"

namespace vindle {

class CurlHttpClient : public HttpClient {
 public:
  // `user_agent` goes in every request's User-Agent header.
  explicit CurlHttpClient(std::string user_agent);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<Response> Get(const std::string& url,
                       const std::vector<HttpHeader>& host_headers,
                       const Deadline& deadline, BodySink* sink) override;

 private:
  std::string user_agent_;
  void* curl_;  // CURL*
  std::unique_ptr<char[]> error_buffer_;
};

}  // namespace vindle

#endif  // VINDLE_PLATFORM_HTTP_HTTP_CLIENT_H_
