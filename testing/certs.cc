#include "testing/certs.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/world_process.h"

namespace vindle::test {
namespace {

// Every test process of a build tree shares one set a day (each certificate
// is valid for two days): minting costs a dozen processes, and a loaded
// machine makes that seconds. A set is minted aside and renamed into place,
// so a process sees either none or a complete one.
Certs MakeCerts() {
  const std::string parent = VINDLE_WORLD_CERTS_CACHE;
  mkdir(parent.c_str(), 0755);
  char day[32];
  const time_t now = time(nullptr);
  tm utc;
  strftime(day, sizeof day, "%Y-%m-%d", gmtime_r(&now, &utc));
  Certs c;
  c.dir = parent + "/" + day;
  c.ca = c.Pem("ca");
  if (access(c.dir.c_str(), F_OK) == 0) return c;

  std::string fresh = parent + "/minting-XXXXXX";
  if (mkdtemp(fresh.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp in " << parent << " failed";
    return c;
  }
  const std::string failed = test::RunCli({"mint-certs", fresh});
  if (!failed.empty()) ADD_FAILURE() << failed;
  // Another process may have been quicker: then its set stays.
  if (!failed.empty() || rename(fresh.c_str(), c.dir.c_str()) != 0) {
    std::system(("rm -rf " + fresh).c_str());
  }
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
  static const Certs certs = MakeCerts();
  return certs;
}

}  // namespace vindle::test
