// What a failed libcurl transfer means, in the words of our error texts.
//
// The text is the cause alone; the HTTP client puts `Get "<url>": ` in
// front of it. Kinds drive the retry policy:
//
//   could not resolve host      "dial tcp: lookup <host>: no such host"
//                               kNameResolution
//   could not connect (errno)   "dial tcp <addr>: connect: <errno text>"
//                               kTemporary for ETIMEDOUT, EINTR, EAGAIN,
//                               EMFILE, ENFILE; plain otherwise (refused...)
//   time-out, deadline passed   "context deadline exceeded", kDeadline
//   time-out, deadline not      the system gave up: "dial tcp <ip>:<port>:
//   passed                      connect: connection timed out" before the
//                               connection was made (SYNs unanswered), the
//                               read form with "connection timed out"
//                               after; kTemporary
//   peer verification           "tls: failed to verify certificate: x509: "
//                               + "certificate signed by unknown authority",
//                               "certificate has expired or is not yet
//                               valid", "certificate is not valid for <host>"
//                               or OpenSSL's own reason
//   unreadable CA file          as an unknown authority (no root to trust)
//   TLS handshake failure       "tls: handshake failure: <reason>", or the
//                               errno form when the socket failed
//   send / receive (errno)      "write tcp <l>-><r>: write: <errno text>",
//                               "read tcp <l>-><r>: read: <errno text>";
//                               kTemporary for the errnos above
//   body cut short              "unexpected EOF"
//   empty reply                 "EOF"
//   malformed response          "malformed HTTP response: <reason>"
//   head too large              "malformed HTTP response: header too large"
//                               (libcurl's limit on a header line, which it
//                               reports as out of memory)
//   unsupported protocol        "unsupported protocol scheme <"scheme">"
//   anything else               libcurl's description (its first letter
//                               lower-cased unless an acronym), and its
//                               detail
//
// Every failure that is not kNameResolution, kTemporary or kDeadline is
// final: a caller never looks at the text to decide.

#ifndef VINDLE_PLATFORM_HTTP_CURL_FAILURE_H_
#define VINDLE_PLATFORM_HTTP_CURL_FAILURE_H_

#include <string>

#include "app/internal/base/error.h"

namespace vindle {

struct CurlFailure {
  int code = 0;                 // CURLcode
  long os_errno = 0;            // CURLINFO_OS_ERRNO
  long verify_result = 0;       // CURLINFO_SSL_VERIFYRESULT (X509_V_OK is 0)
  std::string detail;           // libcurl's error buffer
  std::string scheme;           // of the request URL
  std::string host;             // of the request URL
  long port = 0;                // of the request URL (default port filled in)
  std::string local;            // "ip:port" once connected, else empty
  std::string remote;           // "ip:port" once connected, else empty
  std::string peer;             // "ip:port" of the address last tried, or empty
  bool deadline_passed = true;  // our deadline had passed at the failure
  bool head_done = false;       // the response's head was in
};

Error DescribeCurlFailure(const CurlFailure& f);

// Whether the failure is an early end of the response: the connection
// closed before the body's announced end (the "unexpected EOF" above).
bool EndedEarly(const CurlFailure& f);

}  // namespace vindle

#endif  // VINDLE_PLATFORM_HTTP_CURL_FAILURE_H_
