// The test world's private network, entered by the test process itself (the
// resolver under test runs in it): new network, mount and host-name
// namespaces (root only), so that nothing the process does reaches the
// machine's network or its files. lo is brought up and gets 127.0.0.53/8
// besides 127.0.0.1 (glibc skips every lookup otherwise), bind mounts stay
// inside, and the host name is "sandbox" (no domain, so no search domain
// derived from it).
//
// Usage, in a process that has started no threads yet:
//   ASSERT_TRUE(EnterPrivateNetwork().ok());
//   ASSERT_TRUE(BindMount(WriteTempFile("nameserver 127.0.0.53\n"),
//                         "/etc/resolv.conf").ok());
//   auto dns = Dnsmasq::Start("127.0.0.53",
//                             WriteTempFile("192.0.2.1 a.test\n"));
//
// Failures read "<what was done>: <system error>"; EnterPrivateNetwork's
// first one is "unshare(CLONE_NEWNET|CLONE_NEWNS|CLONE_NEWUTS), root needed:
// Operation not permitted" for a process that is not root.

#ifndef VINDLE_TESTING_PRIVATE_NETWORK_H_
#define VINDLE_TESTING_PRIVATE_NETWORK_H_

#include <string>

#include "app/internal/base/error.h"
#include "testing/world_process.h"

namespace vindle::test {

// Unshares the network, mount and host-name namespaces of the calling
// process, makes every mount private to the new namespace and sets up lo and
// the host name as above.
Status EnterPrivateNetwork();

// Bind-mounts the file or folder `source` over `target`. Only ever call this
// after EnterPrivateNetwork.
Status BindMount(const std::string& source, const std::string& target);

// Replaces the system's trust store (/etc/ssl/certs, where libcurl and
// OpenSSL find their CA bundle and hashed folder) with one that trusts
// `ca_pem` alone. Only ever call this after EnterPrivateNetwork.
Status TrustOnly(const std::string& ca_pem);

// Sets net.ipv4.tcp_syn_retries of the private network (1 to 127): a
// connect() that gets no answer gives up after about 2^(n+1) - 1 seconds
// (3 s with 1, 7 s with 2; the default 6 waits about 127 s). See
// SynDropListener.
Status SetSynRetries(int n);

}  // namespace vindle::test

#endif  // VINDLE_TESTING_PRIVATE_NETWORK_H_
