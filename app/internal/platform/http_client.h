// A small HTTPS client over libcurl: one GET at a time under a deadline,
// redirects followed by us, content decoding by us, body pushed to the caller
// as it arrives.
//
// One HttpClient is one libcurl easy handle: it keeps connections for reuse
// and an in-memory cookie store (nothing read from or written to disk;
// libcurl's public-suffix list refuses domain cookies for public suffixes)
// for as long as it lives.
//
// Connection settings: HTTP/1.1 only; http and https only; no proxy whatever
// the environment says; peer and host-name verification on, against the
// system's trust roots (SSL_CERT_FILE and SSL_CERT_DIR when set, else
// libcurl's default bundle and directory); no time-out but the deadline;
// libcurl prints nothing and installs no signal handler (SIGPIPE is never
// raised: sends use MSG_NOSIGNAL). A name lookup cut off by the deadline is
// abandoned, not waited for: its thread ends on its own.
//
// Headers of every request: Host, User-Agent, "Accept-Encoding: gzip,
// deflate", Cookie when the store has one, and the caller's origin headers
// on requests to the origin of the first URL over https. No Accept.
//
// Failures read `Get "<url>": <cause>` with the URL of the request that
// failed (see curl_failure.h for the causes), except the content-decoding
// failures met before the response is handed over ("gzip: invalid header",
// `no decoder found for content encoding "br"`, "unexpected EOF" for a body
// cut inside the gzip header), which are the cause alone.

#ifndef VINDLE_PLATFORM_HTTP_CLIENT_H_
#define VINDLE_PLATFORM_HTTP_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/base/deadline.h"
#include "app/internal/base/error.h"

namespace vindle {

// An absolute http(s) URL, parsed by libcurl's URL API.
class Url {
 public:
  // Parses `text` unchanged. On failure: `parse "<text>": <reason>`, the
  // text quoted with its password shown as "***".
  static Result<Url> Parse(std::string_view text);

  // `location` resolved against this URL (as a Location header is), or the
  // reason it does not parse.
  Result<Url> Resolve(std::string_view location) const;

  const std::string& scheme() const { return scheme_; }  // lower case
  const std::string& host() const { return host_; }      // as written
  long port() const { return port_; }  // default port filled in

  // What is sent: no user information and no fragment.
  const std::string& ForRequest() const { return request_; }
  // What error texts show: the URL with its password as "***".
  const std::string& ForDisplay() const { return display_; }

  // Same scheme, host (ignoring case) and port.
  bool SameOrigin(const Url& other) const;

 private:
  static Result<Url> FromCurl(void* handle);

  std::string full_;  // as libcurl serialises it, user information included
  std::string scheme_, host_, request_, display_;
  long port_ = 0;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// The head of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::string content_type;      // first Content-Type, as received
  std::string content_encoding;  // first Content-Encoding, as received
};

// Receives the final response. Its calls count only when Get succeeds: a
// failure found after OnHead (a bad gzip header, a failed read of a body
// that is not json/xml) makes Get fail.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;

  // The final response's head is in. Return true to receive the body (a
  // 204's body is never read: OnBodyEnd follows at once).
  virtual bool OnHead(const ResponseHead& head) = 0;

  // The next decoded bytes of the body. Return false once no more are
  // needed.
  virtual bool OnBody(std::string_view chunk) = 0;

  // The body has ended, or reading stopped because OnBody asked it to (then
  // `read_error` is none). For a body whose Content-Type holds "json" or
  // "xml" the body is a stream: `read_error` is how it broke off ("unexpected
  // EOF" for a body cut short, a decompression failure, "context deadline
  // exceeded", a read failure of the connection). For other bodies the whole
  // body is read: an early end is no failure here (none), and any other
  // read failure makes Get fail instead.
  virtual void OnBodyEnd(const Status& read_error) = 0;
};

class HttpClient {
 public:
  // `user_agent` goes in every request's User-Agent header.
  explicit HttpClient(std::string user_agent);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET of `url` under `deadline`, following up to 9 redirects (301,
  // 302, 303, 307, 308 with a Location); the tenth fails with `Get
  // "<target>": stopped after 10 redirects`. `origin_headers` are sent
  // trimmed of blanks and tabs, and only to the origin of `url` when it is
  // https; a value holding a control character other than tab fails before
  // anything is sent, with `Get "<url>": invalid header field value for
  // "<name>"` (the value is never shown).
  //
  // Returns the final response's head; its body went to `handler`.
  Result<ResponseHead> Get(const Url& url,
                           const std::vector<HttpHeader>& origin_headers,
                           const Deadline& deadline, ResponseHandler* handler);

 private:
  std::string user_agent_;
  void* curl_;  // CURL*
  std::unique_ptr<char[]> error_buffer_;
};

// True when `value` may be sent as a header field value: no control
// character but tab, and no DEL.
bool ValidHeaderFieldValue(std::string_view value);

}  // namespace vindle

#endif  // VINDLE_PLATFORM_HTTP_CLIENT_H_
