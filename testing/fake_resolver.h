// The fake of the resolver port (usecases/resolver.h).

#ifndef VINDLE_TESTING_FAKE_RESOLVER_H_
#define VINDLE_TESTING_FAKE_RESOLVER_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/internal/usecases/resolver.h"

namespace vindle::test {

// Answers from a table, or through `answer` when one is set, and remembers
// what it was asked. A host not in the table fails with "lookup <host> on
// 127.0.0.53:53: no such host".
class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::vector<Ipv4Address>> answers;
  std::function<Result<std::vector<Ipv4Address>>(const std::string& host)>
      answer;
  std::vector<std::string> asked;
  std::vector<Clock::time_point> deadlines;

  Result<std::vector<Ipv4Address>> LookupIpv4(
      const std::string& host, const Deadline& deadline) override {
    asked.push_back(host);
    deadlines.push_back(deadline.at());
    if (answer) return answer(host);
    auto it = answers.find(host);
    if (it == answers.end()) {
      return Error("lookup " + host + " on 127.0.0.53:53: no such host");
    }
    return it->second;
  }
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_FAKE_RESOLVER_H_
