#include "testing/certs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/world_process.h"

namespace vindle::test {
namespace {

Certs MakeCerts() {
  Certs c;
  c.dir = world::MakeTempDirectory();
  c.ca = c.Pem("ca");
  const std::string failed = world::RunCli({"mint-certs", c.dir});
  if (!failed.empty()) ADD_FAILURE() << failed;
  return c;
}

}  // namespace

std::string Certs::Pem(const std::string& name) const {
  return dir + "/" + name + ".pem";
}

std::string Certs::Key(const std::string& name) const {
  return dir + "/" + name + ".key";
}

const Certs& TestCerts() {
  // Removed again when the test binary ends.
  struct Holder {
    Certs certs = MakeCerts();
    ~Holder() {
      if (!certs.dir.empty()) std::system(("rm -rf " + certs.dir).c_str());
    }
  };
  static const Holder holder;
  return holder.certs;
}

}  // namespace vindle::test
