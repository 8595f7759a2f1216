// The fake of the resolver port (usecases/resolver.h).

#ifndef VINDLE_TESTING_FAKE_RESOLVER_H_
#define VINDLE_TESTING_FAKE_RESOLVER_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/usecases/resolver.h"

namespace vindle::test {

// Answers from a table, or through `answer` when one is set, and remembers
// what it was asked. A host not in the table fails with "lookup <host> on
// 127.0.0.53:53: no such host".
class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::vector<Ipv4Address>, std::less<>> answers;
  std::function<Result<std::vector<Ipv4Address>>(std::string_view host)> answer;
  std::vector<std::string> asked;
  // Where each host's bytes were: the view the resolver was handed.
  std::vector<const char*> asked_at;
  std::vector<Clock::time_point> deadlines;

  Result<std::vector<Ipv4Address>> LookupIpv4(
      std::string_view host, const Deadline& deadline) override {
    asked.emplace_back(host);
    asked_at.push_back(host.data());
    deadlines.push_back(deadline.at());
    if (answer) return answer(host);
    auto it = answers.find(host);
    if (it == answers.end()) {
      std::string text = "lookup ";
      text.append(host);
      text.append(" on 127.0.0.53:53: no such host");
      return Error(std::move(text));
    }
    return it->second;
  }
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_FAKE_RESOLVER_H_
