// Test and benchmark support: a private network with its own DNS server.
//
// EnterPrivateNetwork moves the calling process into new network, mount and
// host-name namespaces (root only), so that nothing it does reaches the
// machine's network or its files: lo is brought up and gets 127.0.0.53/8
// besides 127.0.0.1, bind mounts stay inside, and the host name is "sandbox"
// (no domain, so no search domain derived from it). Dnsmasq then serves names
// from a hosts file on a loopback address; SilentDnsServer takes queries and
// never answers.
//
// Usage, in a process that has started no threads yet:
//   ASSERT_EQ(EnterPrivateNetwork(), std::nullopt);
//   auto dns = Dnsmasq::Start("127.0.0.53", WriteTempFile("192.0.2.1
//   a.test\n")); BindMount(WriteTempFile("nameserver 127.0.0.53\n"),
//   "/etc/resolv.conf");

#ifndef VINDLE_PLATFORM_DNS_SANDBOX_H_
#define VINDLE_PLATFORM_DNS_SANDBOX_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "app/internal/base/error.h"

namespace vindle::sandbox {

// Unshares the network, mount and host-name namespaces of the calling
// process, makes every mount private to the new namespace and sets up lo and
// the host name as above.
Status EnterPrivateNetwork();

// Bind-mounts the file `source` over `target`. Only ever call this after
// EnterPrivateNetwork.
Status BindMount(const std::string& source, const std::string& target);

// Writes `text` to a new file under /tmp and returns its path. The file is
// removed at process exit.
std::string WriteTempFile(const std::string& text);

// A dnsmasq process that answers on address:53, and only there. Names of the
// hosts file get their A and AAAA records (a name with only an IPv6 address
// has no A record); other names under .test do not exist; every other name
// is refused, as there is no upstream server.
class Dnsmasq {
 public:
  static Result<std::unique_ptr<Dnsmasq>> Start(const std::string& address,
                                                const std::string& hosts_file);
  ~Dnsmasq();  // stops the process it started
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

 private:
  explicit Dnsmasq(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// A UDP socket bound to address:53 that never reads what it is sent.
class SilentDnsServer {
 public:
  static Result<std::unique_ptr<SilentDnsServer>> Start(
      const std::string& address);
  ~SilentDnsServer();
  SilentDnsServer(const SilentDnsServer&) = delete;
  SilentDnsServer& operator=(const SilentDnsServer&) = delete;

 private:
  explicit SilentDnsServer(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vindle::sandbox

#endif  // VINDLE_PLATFORM_DNS_SANDBOX_H_
