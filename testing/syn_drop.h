// A TCP listener whose SYNs are dropped, for connect time-outs: a client's
// connect() to it is never answered, refused or reset, and waits until the
// client's own time-out (or the kernel's, set by SetSynRetries in the
// private network). Its accept queue is kept full, so the kernel drops
// every further SYN: no firewall rule, no address outside loopback, no root.
// A process of the world's command line (world/syn_drop.py), stopped when
// the object is destroyed.

#ifndef VINDLE_TESTING_SYN_DROP_H_
#define VINDLE_TESTING_SYN_DROP_H_

#include <memory>
#include <string>

#include "app/internal/base/error.h"
#include "testing/world_process.h"

namespace vindle::test {

class SynDropListener {
 public:
  // Listens on address:port (0: a free port).
  static Result<std::unique_ptr<SynDropListener>> Start(
      const std::string& address = "127.0.0.1", int port = 0);

  int port() const { return port_; }
  // "<address>:<port>".
  std::string HostPort() const {
    return address_ + ":" + std::to_string(port_);
  }

 private:
  std::unique_ptr<test::WorldProcess> process_;
  std::string address_;
  int port_ = 0;
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_SYN_DROP_H_
