#include "testing/private_network.h"

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace vindle::test {
namespace {

Error Errno(const std::string& what) {
  return Error(what + ": " + std::strerror(errno));
}

}  // namespace

Status EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0) {
    return Errno("unshare(CLONE_NEWNET|CLONE_NEWNS|CLONE_NEWUTS), root needed");
  }
  // Without this a bind mount could show up in the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("mount --make-rprivate /");
  }
  // The host name, lo and its addresses, as every part of the world has
  // them.
  const std::string failed = test::RunCli({"net-up"});
  if (!failed.empty()) return Error(failed);
  return {};
}

Status BindMount(const std::string& source, const std::string& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Errno("bind mount " + source + " on " + target);
  }
  return {};
}

Status TrustOnly(const std::string& ca_pem) {
  const std::string dir = test::MakeTempDirectory();
  if (dir.empty()) return Errno("mkdtemp");
  const std::string failed = test::RunCli({"trust-store", dir, ca_pem});
  if (!failed.empty()) return Error(failed);
  return BindMount(dir, "/etc/ssl/certs");
}

Status SetSynRetries(int n) {
  std::ofstream out("/proc/sys/net/ipv4/tcp_syn_retries");
  out << n << "\n";
  out.close();
  if (!out)
    return Error("set net.ipv4.tcp_syn_retries to " + std::to_string(n));
  return {};
}

}  // namespace vindle::test
