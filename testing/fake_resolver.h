// The fake of the resolver port (usecases/resolver.h).

#ifndef VINDLE_TESTING_FAKE_RESOLVER_H_
#define VINDLE_TESTING_FAKE_RESOLVER_H_

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/internal/usecases/resolver.h"

namespace vindle::test {

// Answers from a table and remembers what it was asked.
class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::vector<Ipv4Address>> answers;
  std::vector<std::string> asked;
  std::vector<std::chrono::steady_clock::time_point> deadlines;

  Result<std::vector<Ipv4Address>> LookupIpv4(
      const std::string& host, const Deadline& deadline) override {
    asked.push_back(host);
    deadlines.push_back(deadline.at());
    auto it = answers.find(host);
    if (it == answers.end()) {
      return Error("lookup " + host + " on 127.0.0.53:53: no such host");
    }
    return it->second;
  }
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_FAKE_RESOLVER_H_
