/*
 * Turns the facts gathered about a failed libcurl transfer, held in a CurlFailure, into an Error
 * whose text and kind the client reports. DescribeCurlFailure switches on the CURLcode and builds
 * socket, certificate-verification and handshake texts through helpers. A socket failure takes its
 * errno from libcurl's message text first, and falls back to CURLINFO_OS_ERRNO last. EndedEarly
 * picks out two of the cases that DescribeCurlFailure words as unexpected EOF.
 */
#include "app/internal/platform/http/curl_failure.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/internal/base/ascii.h"
#include "app/internal/base/deadline.h"
#include "app/internal/base/errno_text.h"
#include "app/internal/base/quote.h"

namespace vindle {
namespace {

using Kind = Error::Kind;

// The errnos whose failures are worth another attempt; every other errno gives a plain error.
bool TemporaryErrno(long e) {
  return e == ETIMEDOUT || e == EINTR || e == EAGAIN || e == EWOULDBLOCK ||
         e == EMFILE || e == ENFILE;
}

std::string HostPort(const CurlFailure& f) {
  std::string host = f.host;
  // An IPv6 literal gets brackets so that its port stays separate: "::1" with 443 gives
  // "[::1]:443", while "h.example" with 8443 gives "h.example:8443".
  if (host.find(':') != std::string::npos && host.front() != '[') {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(f.port);
}

// The errno behind a socket failure. libcurl's CURLINFO_OS_ERRNO may hold
// the errno of a later call (a TLS close_notify sent while the connection is
// torn down gives EPIPE after a reset), so the text it wrote at the time wins:
// "errno 104" in OpenSSL's messages, or the system's description of an errno
// ("Recv failure: Connection reset by peer").
long FailureErrno(const CurlFailure& f) {
  // OpenSSL's form is tried first: the number after the last "errno " is used only if it is above
  // zero, so "errno 0" falls through to the scan below.
  const size_t at = f.detail.rfind("errno ");
  if (at != std::string::npos) {
    const long e = std::strtol(f.detail.c_str() + at + 6, nullptr, 10);
    if (e > 0) return e;
  }
  long best = 0;
  size_t best_len = 0;
  // Otherwise the longest system description found in the text wins, so a short description that
  // is part of a longer one cannot take its place. With no match, os_errno is used, and it may be
  // zero.
  for (int e = 1; e < 134; ++e) {
    const char* s = strerrordesc_np(e);
    if (s == nullptr) continue;
    const size_t len = std::strlen(s);
    if (len > best_len && f.detail.find(s) != std::string::npos) {
      best = e;
      best_len = len;
    }
  }
  return best != 0 ? best : f.os_errno;
}

// "read tcp 127.0.0.1:5->127.0.0.1:443: read: connection reset by peer"
Error SocketError(const CurlFailure& f, const char* op) {
  const long err = FailureErrno(f);
  std::string text = std::string(op) + " tcp ";
  // Both ends are known only once connected; before that, the request's host and port stand in.
  if (!f.local.empty() && !f.remote.empty()) {
    text += f.local + "->" + f.remote;
  } else {
    text += HostPort(f);
  }
  text += std::string(": ") + op + ": " + ErrnoText(static_cast<int>(err));
  return Error(text, TemporaryErrno(err) ? Kind::kTemporary : Kind::kGeneric);
}

// The part of OpenSSL's message after its "error:...:lib::" prefix:
// "error:0A00010B:SSL routines::wrong version number" gives
// "wrong version number".
std::string OpenSslReason(const std::string& detail) {
  // With no "::" in the text, the whole detail is used, with its first letter lowered.
  const size_t colons = detail.rfind("::");
  if (colons != std::string::npos) return detail.substr(colons + 2);
  return LowerFirst(detail);
}

bool Contains(const std::string& s, const char* needle) {
  return s.find(needle) != std::string::npos;
}

Error VerifyError(const CurlFailure& f) {
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  // libcurl checks the host name itself, before it records OpenSSL's
  // verify result (which then reads X509_V_ERR_UNSPECIFIED or X509_V_OK).
  if (Contains(f.detail, "target host name") || f.verify_result == X509_V_OK) {
    return Error(prefix + "certificate is not valid for " + f.host);
  }
  switch (f.verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return Error(prefix + "certificate signed by unknown authority");
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Error(prefix + "certificate has expired or is not yet valid");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Error(prefix + "certificate is not valid for " + f.host);
    default: {
      // "SSL certificate problem: certificate has been revoked"
      const std::string marker = "SSL certificate problem: ";
      const size_t at = f.detail.find(marker);
      if (at != std::string::npos) {
        return Error(prefix + f.detail.substr(at + marker.size()));
      }
      // Neither a known result nor OpenSSL's wording, so the bare number goes into the text.
      return Error(prefix + "verify error " + std::to_string(f.verify_result));
    }
  }
}

}  // namespace

bool EndedEarly(const CurlFailure& f) {
  // The "unexpected eof" match is case-sensitive and is made against OpenSSL's lower-case wording
  // in the detail.
  return f.code == CURLE_PARTIAL_FILE ||
         (f.code == CURLE_RECV_ERROR && Contains(f.detail, "unexpected eof"));
}

Error DescribeCurlFailure(const CurlFailure& f) {
  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error("dial tcp: lookup " + f.host + ": no such host",
                   Kind::kNameResolution);
    case CURLE_COULDNT_CONNECT: {
      std::string text = "dial tcp " + HostPort(f) + ": connect: ";
      // Without an errno there is nothing to name, and the failure stays plain.
      if (f.os_errno == 0) return Error(text + "connection failed");
      return Error(
          text + ErrnoText(static_cast<int>(f.os_errno)),
          TemporaryErrno(f.os_errno) ? Kind::kTemporary : Kind::kGeneric);
    }
    case CURLE_OPERATION_TIMEDOUT:
      // deadline_passed defaults to true, so a CurlFailure that never set it reads as our deadline
      // passing.
      if (f.deadline_passed) return Deadline::Exceeded();
      // Our deadline is libcurl's only time-out: the system gave up.
      if (f.local.empty()) {
        return Error("dial tcp " + (f.peer.empty() ? HostPort(f) : f.peer) +
                         ": connect: " + ErrnoText(ETIMEDOUT),
                     Kind::kTemporary);
      }
      return Error("read tcp " + f.local + "->" + f.remote +
                       ": read: " + ErrnoText(ETIMEDOUT),
                   Kind::kTemporary);
    case CURLE_OUT_OF_MEMORY:
      // libcurl's answer to a header line beyond its limit.
      if (!f.local.empty() && !f.head_done) {
        return Error("malformed HTTP response: header too large");
      }
      return Error("out of memory");
    case CURLE_PEER_FAILED_VERIFICATION:
      return VerifyError(f);
    case CURLE_SSL_CACERT_BADFILE:
      return Error(
          "tls: failed to verify certificate: x509: certificate signed by "
          "unknown authority");
    case CURLE_SSL_CONNECT_ERROR:
      // Checked before the errno test, so that an early close reads as EOF rather than as a socket
      // error.
      if (Contains(f.detail, "unexpected eof")) {
        return Error("tls: handshake failure: unexpected EOF");
      }
      if (FailureErrno(f) != 0) return SocketError(f, "read");
      return Error("tls: handshake failure: " + OpenSslReason(f.detail));
    case CURLE_SEND_ERROR:
      if (FailureErrno(f) != 0) return SocketError(f, "write");
      return Error("write: " + LowerFirst(f.detail));
    case CURLE_RECV_ERROR:
      if (Contains(f.detail, "unexpected eof")) return Error("unexpected EOF");
      if (FailureErrno(f) != 0) return SocketError(f, "read");
      return Error("read: " + LowerFirst(f.detail));
    case CURLE_PARTIAL_FILE:
      return Error("unexpected EOF");
    case CURLE_GOT_NOTHING:
      return Error("EOF");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only CURLE_UNSUPPORTED_PROTOCOL with a scheme other than http and https gets the scheme
      // text; the other unsupported-protocol failures read as a malformed response.
      if (f.code == CURLE_UNSUPPORTED_PROTOCOL && f.scheme != "http" &&
          f.scheme != "https") {
        return Error("unsupported protocol scheme " + Quote(f.scheme));
      }
      return Error("malformed HTTP response: " + LowerFirst(f.detail));
    default: {
      std::string text =
          LowerFirst(curl_easy_strerror(static_cast<CURLcode>(f.code)));
      // The detail is added only when it says more than libcurl's own description of the code.
      if (!f.detail.empty() &&
          f.detail != curl_easy_strerror(static_cast<CURLcode>(f.code))) {
        text += ": " + LowerFirst(f.detail);
      }
      return Error(text);
    }
  }
}

}  // namespace vindle
