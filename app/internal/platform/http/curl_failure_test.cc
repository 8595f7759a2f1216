/*
 * Checks DescribeCurlFailure and EndedEarly against hand-filled CurlFailure values, without
 * running any transfer. The tables pair a CURLcode, an errno, a verify result and libcurl's detail
 * text with the exact text and kind expected. They therefore pin down both the wording the client
 * shows and the kind the retry policy reads. Further tests cover connections named by their local
 * and remote addresses, time-outs before and after the deadline, the out-of-memory case and early
 * ends.
 */
#include "app/internal/platform/http/curl_failure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

namespace vindle {
namespace {

using Kind = Error::Kind;

// The mapping from what libcurl reports to our causes and their kinds.
TEST(CurlFailureTest, MapsLibcurlFailuresToCauses) {
  struct Case {
    CURLcode code;
    long os_errno;
    long verify;
    std::string detail;
    std::string text;
    Kind kind;
  };
  // Every case shares the https scheme and host h.example on port 8443, which the loop sets, so a
  // text that names no connection end shows h.example:8443.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, "Could not resolve host: h.example",
       "dial tcp: lookup h.example: no such host", Kind::kNameResolution},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, "",
       "dial tcp h.example:8443: connect: connection refused", Kind::kGeneric},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, 0, "",
       "dial tcp h.example:8443: connect: connection timed out",
       Kind::kTemporary},
      {CURLE_COULDNT_CONNECT, EMFILE, 0, "",
       "dial tcp h.example:8443: connect: too many open files",
       Kind::kTemporary},
      {CURLE_COULDNT_CONNECT, ENFILE, 0, "",
       "dial tcp h.example:8443: connect: too many open files in system",
       Kind::kTemporary},
      {CURLE_COULDNT_CONNECT, EINTR, 0, "",
       "dial tcp h.example:8443: connect: interrupted system call",
       Kind::kTemporary},
      {CURLE_COULDNT_CONNECT, EAGAIN, 0, "",
       "dial tcp h.example:8443: connect: resource temporarily unavailable",
       Kind::kTemporary},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, 0, "",
       "dial tcp h.example:8443: connect: network is unreachable",
       Kind::kGeneric},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, "Operation timed out",
       "context deadline exceeded", Kind::kDeadline},
      {CURLE_PEER_FAILED_VERIFICATION, 0,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "",
       "tls: failed to verify certificate: x509: certificate signed by "
       "unknown authority",
       Kind::kGeneric},
      {CURLE_PEER_FAILED_VERIFICATION, 0,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "",
       "tls: failed to verify certificate: x509: certificate signed by "
       "unknown authority",
       Kind::kGeneric},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_HAS_EXPIRED, "",
       "tls: failed to verify certificate: x509: certificate has expired or "
       "is not yet valid",
       Kind::kGeneric},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 1,
       "SSL: no alternative certificate subject name matches target host "
       "name 'h.example'",
       "tls: failed to verify certificate: x509: certificate is not valid "
       "for h.example",
       Kind::kGeneric},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_REVOKED,
       "SSL certificate problem: certificate revoked",
       "tls: failed to verify certificate: x509: certificate revoked",
       Kind::kGeneric},
      {CURLE_SSL_CACERT_BADFILE, 0, 0, "error setting certificate file",
       "tls: failed to verify certificate: x509: certificate signed by "
       "unknown authority",
       Kind::kGeneric},
      {CURLE_SSL_CONNECT_ERROR, 0, 0,
       "error:0A00010B:SSL routines::wrong version number",
       "tls: handshake failure: wrong version number", Kind::kGeneric},
      // libcurl's errno may be a later call's: its own text wins.
      {CURLE_RECV_ERROR, EPIPE, 0, "Recv failure: Connection reset by peer",
       "read tcp h.example:8443: read: connection reset by peer",
       Kind::kGeneric},
      {CURLE_RECV_ERROR, 0, 0,
       "OpenSSL SSL_read: Connection timed out, errno 110",
       "read tcp h.example:8443: read: connection timed out", Kind::kTemporary},
      {CURLE_SEND_ERROR, 0, 0, "Send failure: Broken pipe",
       "write tcp h.example:8443: write: broken pipe", Kind::kGeneric},
      {CURLE_RECV_ERROR, 0, 0,
       "OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while "
       "reading, errno 0",
       "unexpected EOF", Kind::kGeneric},
      {CURLE_PARTIAL_FILE, 0, 0, "transfer closed with 3 bytes remaining",
       "unexpected EOF", Kind::kGeneric},
      {CURLE_GOT_NOTHING, 0, 0, "Empty reply from server", "EOF",
       Kind::kGeneric},
      {CURLE_WEIRD_SERVER_REPLY, 0, 0, "Unsupported HTTP version in response",
       "malformed HTTP response: unsupported HTTP version in response",
       Kind::kGeneric},
  };
  for (const Case& c : cases) {
    // deadline_passed is left at its default of true, which is what makes the time-out case read
    // as the deadline.
    CurlFailure f;
    f.code = c.code;
    f.os_errno = c.os_errno;
    f.verify_result = c.verify;
    f.detail = c.detail;
    f.scheme = "https";
    f.host = "h.example";
    f.port = 8443;
    const Error e = DescribeCurlFailure(f);
    // Kinds matter as much as texts. The EPIPE from CURLINFO_OS_ERRNO is passed over for the reset
    // named in the detail, and the number after "errno " in OpenSSL's text yields a temporary
    // time-out.
    EXPECT_EQ(e.text(), c.text) << c.code << " " << c.detail;
    EXPECT_EQ(e.kind(), c.kind) << c.text;
  }
}

TEST(CurlFailureTest, NamesBothEndsOfAnOpenConnection) {
  CurlFailure f;
  f.code = CURLE_RECV_ERROR;
  f.detail = "Recv failure: Connection reset by peer";
  f.host = "h.example";
  f.port = 443;
  // With both ends set, SocketError names them instead of the request's host and port; the errno
  // comes from the detail's description, because os_errno is zero.
  f.local = "127.0.0.1:5000";
  f.remote = "127.0.0.1:443";
  EXPECT_EQ(DescribeCurlFailure(f).text(),
            "read tcp 127.0.0.1:5000->127.0.0.1:443: read: connection reset by "
            "peer");
}

// libcurl reports the system's own time-out on a connection as its
// time-out: ours only once our deadline has passed; before, the system
// gave up, which is worth another attempt.
TEST(CurlFailureTest, TimeOutsAreOursOnlyPastTheDeadline) {
  struct Case {
    const char* name;
    bool deadline_passed;
    std::string peer, local;
    std::string text;
    Kind kind;
  };
  // Before the deadline, an empty local address means the connection was never made. That gives
  // the dial form with the peer last tried, or with the request's host and port when no peer is
  // known; a local address gives the read form.
  const Case cases[] = {
      {"deadline passed", true, "192.0.2.1:443", "",
       "context deadline exceeded", Kind::kDeadline},
      {"deadline passed, connected", true, "192.0.2.1:443", "10.0.0.1:5",
       "context deadline exceeded", Kind::kDeadline},
      {"SYNs unanswered", false, "192.0.2.1:443", "",
       "dial tcp 192.0.2.1:443: connect: connection timed out",
       Kind::kTemporary},
      {"SYNs unanswered, address unknown", false, "", "",
       "dial tcp h.example:8443: connect: connection timed out",
       Kind::kTemporary},
      {"connected, then silence", false, "192.0.2.1:443", "10.0.0.1:5",
       "read tcp 10.0.0.1:5->192.0.2.1:443: read: connection timed out",
       Kind::kTemporary},
  };
  for (const Case& c : cases) {
    CurlFailure f;
    f.code = CURLE_OPERATION_TIMEDOUT;
    f.detail = "Operation timed out";
    f.host = "h.example";
    f.port = 8443;
    f.deadline_passed = c.deadline_passed;
    f.peer = c.peer;
    f.local = c.local;
    // remote copies peer only once connected, because both ends are empty before that.
    f.remote = c.local.empty() ? "" : c.peer;
    const Error e = DescribeCurlFailure(f);
    EXPECT_EQ(e.text(), c.text) << c.name;
    EXPECT_EQ(e.kind(), c.kind) << c.name;
  }
}

TEST(CurlFailureTest, TellsEarlyEndsAndOversizedHeads) {
  CurlFailure f;
  f.code = CURLE_OUT_OF_MEMORY;
  // A local address with no head yet marks libcurl's limit on a header line; once head_done is
  // set, the same code reads as plain out of memory.
  f.local = "127.0.0.1:5";
  EXPECT_EQ(DescribeCurlFailure(f).text(),
            "malformed HTTP response: header too large");
  f.head_done = true;
  EXPECT_EQ(DescribeCurlFailure(f).text(), "out of memory");
  // With no detail, the text is libcurl's description alone, and its leading acronym keeps its
  // case.
  f.code = CURLE_URL_MALFORMAT;
  EXPECT_EQ(DescribeCurlFailure(f).text(),
            "URL using bad/illegal format or missing URL");

  struct Case {
    CURLcode code;
    std::string detail;
    bool early;
  };
  // Only a partial file and OpenSSL's unexpected eof count as an early end; a reset and an empty
  // reply do not.
  for (const Case& c :
       {Case{CURLE_PARTIAL_FILE, "transfer closed", true},
        Case{CURLE_RECV_ERROR,
             "OpenSSL SSL_read: error:0A000126:SSL "
             "routines::unexpected eof while reading",
             true},
        Case{CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", false},
        Case{CURLE_GOT_NOTHING, "Empty reply", false}}) {
    // A fresh value for each case, so fields left over from the checks above play no part.
    CurlFailure g;
    g.code = c.code;
    g.detail = c.detail;
    EXPECT_EQ(EndedEarly(g), c.early) << c.detail;
  }
}

}  // namespace
}  // namespace vindle
