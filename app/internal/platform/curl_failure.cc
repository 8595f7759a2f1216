/*
 * Turns a failed libcurl transfer, recorded as a CurlFailure (curl code, OS errno, host and port,
 * socket addresses, TLS verify result and libcurl's detail text), into an Error with a short
 * lower-case message and, for some failures, a kind. DescribeCurlFailure switches on the curl
 * code. Socket failures that carry an errno go through SocketError, certificate failures through
 * VerifyError, and any unlisted code falls back to libcurl's own text plus the detail. Errno-based
 * messages are marked temporary when the errno is one of TemporaryErrno's set.
 */
#include "app/internal/platform/curl_failure.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "app/internal/platform/quote.h"

namespace vindle {
namespace {

using Kind = Error::Kind;

// Only the first byte is lowered, so "Connection refused" becomes "connection refused". An empty
// string comes back unchanged.
std::string LowerFirst(std::string s) {
  if (!s.empty()) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// EAGAIN and EWOULDBLOCK are both listed because they may have different values on some platforms.
bool TemporaryErrno(long e) {
  return e == ETIMEDOUT || e == EINTR || e == EAGAIN || e == EWOULDBLOCK ||
         e == EMFILE || e == ENFILE;
}

// A host containing ':' is an IPv6 literal and gets brackets unless it already has them. For
// example, "::1" with port 443 gives "[::1]:443". An empty host skips the check and gives ":443".
std::string HostPort(const CurlFailure& f) {
  std::string host = f.host;
  if (host.find(':') != std::string::npos && host.front() != '[') {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(f.port);
}

// "read tcp 127.0.0.1:5->127.0.0.1:443: read: connection reset by peer"
Error SocketError(const CurlFailure& f, const char* op) {
  // The op word appears twice, once before "tcp" and once before the errno text. The local->remote
  // pair is used only when both addresses are known; otherwise the text falls back to host:port.
  std::string text = std::string(op) + " tcp ";
  if (!f.local.empty() && !f.remote.empty()) {
    text += f.local + "->" + f.remote;
  } else {
    text += HostPort(f);
  }
  text += std::string(": ") + op + ": " + ErrnoText(static_cast<int>(f.os_errno));
  return Error(text, TemporaryErrno(f.os_errno) ? Kind::kTemporary
                                                : Kind::kGeneric);
}

// The part of OpenSSL's message after its "error:...:lib::" prefix:
// "error:0A00010B:SSL routines::wrong version number" gives
// "wrong version number".
std::string OpenSslReason(const std::string& detail) {
  // rfind takes the last "::", so the text after it is kept. Detail without "::" is kept whole,
  // with only its first letter lowered.
  const size_t colons = detail.rfind("::");
  if (colons != std::string::npos) return detail.substr(colons + 2);
  return LowerFirst(detail);
}

bool Contains(const std::string& s, const char* needle) {
  return s.find(needle) != std::string::npos;
}

Error VerifyError(const CurlFailure& f) {
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  // Several OpenSSL verify codes collapse to one message per cause, and all share the same prefix.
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
    case X509_V_OK:
      // The chain verified; libcurl's own name check refused the host.
      return Error(prefix + "certificate is not valid for " + f.host);
    // For other verify codes, the text after libcurl's marker is used when present; otherwise only
    // the numeric verify result is reported.
    default: {
      // "SSL certificate problem: certificate has been revoked"
      const std::string marker = "SSL certificate problem: ";
      const size_t at = f.detail.find(marker);
      if (at != std::string::npos) {
        return Error(prefix + f.detail.substr(at + marker.size()));
      }
      return Error(prefix + "verify error " + std::to_string(f.verify_result));
    }
  }
}

}  // namespace

// strerrordesc_np is a GNU extension that returns null for an unknown errnum, which yields text
// such as "errno 9999".
std::string ErrnoText(int errnum) {
  const char* s = strerrordesc_np(errnum);
  if (s == nullptr) return "errno " + std::to_string(errnum);
  return LowerFirst(s);
}

Error DescribeCurlFailure(const CurlFailure& f) {
  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error("dial tcp: lookup " + f.host + ": no such host",
                   Kind::kNameResolution);
    case CURLE_COULDNT_CONNECT: {
      std::string text = "dial tcp " + HostPort(f) + ": connect: ";
      // An errno of zero means no system error was recorded, so there is no errno text and no
      // temporary kind.
      if (f.os_errno == 0) return Error(text + "connection failed");
      return Error(text + ErrnoText(static_cast<int>(f.os_errno)),
                   TemporaryErrno(f.os_errno) ? Kind::kTemporary
                                              : Kind::kGeneric);
    }
    case CURLE_OPERATION_TIMEDOUT:
      return Error("context deadline exceeded", Kind::kDeadline);
    case CURLE_PEER_FAILED_VERIFICATION:
      return VerifyError(f);
    case CURLE_SSL_CACERT_BADFILE:
      return Error(
          "tls: failed to verify certificate: x509: certificate signed by "
          "unknown authority");
    case CURLE_SSL_CONNECT_ERROR:
      // A recorded errno takes precedence over OpenSSL's detail text.
      if (f.os_errno != 0) return SocketError(f, "read");
      if (Contains(f.detail, "unexpected eof")) {
        return Error("tls: handshake failure: unexpected EOF");
      }
      return Error("tls: handshake failure: " + OpenSslReason(f.detail));
    case CURLE_SEND_ERROR:
      if (f.os_errno != 0) return SocketError(f, "write");
      return Error("write: " + LowerFirst(f.detail));
    case CURLE_RECV_ERROR:
      if (f.os_errno != 0) return SocketError(f, "read");
      // OpenSSL's "unexpected eof while reading": the peer closed the
      // connection without ending the TLS session.
      if (Contains(f.detail, "unexpected eof")) {
        return Error("unexpected EOF");
      }
      return Error("read: " + LowerFirst(f.detail));
    case CURLE_PARTIAL_FILE:
      return Error("unexpected EOF");
    case CURLE_GOT_NOTHING:
      return Error("EOF");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // This label is shared with CURLE_WEIRD_SERVER_REPLY, so the code is checked again. An http
      // or https scheme reported as unsupported falls through to the malformed-response message.
      if (f.code == CURLE_UNSUPPORTED_PROTOCOL && f.scheme != "http" &&
          f.scheme != "https") {
        return Error("unsupported protocol scheme " + Quote(f.scheme));
      }
      return Error("malformed HTTP response: " + LowerFirst(f.detail));
    default: {
      // libcurl's text for the code always leads. The detail is appended only when it is non-empty
      // and differs from that text, so the same wording never appears twice.
      std::string text = LowerFirst(curl_easy_strerror(
          static_cast<CURLcode>(f.code)));
      if (!f.detail.empty() && f.detail != curl_easy_strerror(
                                               static_cast<CURLcode>(f.code))) {
        text += ": " + LowerFirst(f.detail);
      }
      return Error(text);
    }
  }
}

}  // namespace vindle
