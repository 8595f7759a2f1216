// The test world's certificates, made by the world's one minting place
// (world/certs.py) once a day per build tree, in build/testing/certs/<UTC
// date>, and shared by every test process of that build.
//
// `ca` signs "good" (localhost, directory.test, other.test, 127.0.0.1,
// 127.0.0.2, 127.0.0.3), "expired" (the same names, no longer valid) and
// "wrongname" (other.example only). "untrusted" is self-signed for the good
// names; "rogue" is signed by "rogue-ca", which nobody trusts, for
// untrusted.test and 127.0.0.2.

#ifndef VINDLE_TESTING_CERTS_H_
#define VINDLE_TESTING_CERTS_H_

#include <string>

namespace vindle::test {

struct Certs {
  std::string dir;
  std::string ca;  // PEM of the CA: point SSL_CERT_FILE here
  std::string Pem(const std::string& name) const;
  std::string Key(const std::string& name) const;
};

// Fails the running test (and returns paths that do not exist) when the
// certificates cannot be made.
const Certs& TestCerts();

}  // namespace vindle::test

#endif  // VINDLE_TESTING_CERTS_H_
