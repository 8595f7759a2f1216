// The fake of the HTTP client port (usecases/http.h), one class for every
// test of the directory request. It either plays a script, one step per
// attempt, on a FakeClock (no network, no waiting), or hands every attempt to
// a real factory (the libcurl client, for tests against the test world's
// server). Either way it records each attempt: when it started, the URL and
// headers it was given, and how it ended.
//
//   FakeClock clock;
//   FakeHttp http(&clock, {Fails(no_host), Answers(200, "application/json",
//                                                  {"{}"})});
//   GetClusters(cfg, http, clock, random);
//   http.attempts.size();                       // 2
//
//   FakeHttp http(&CurlHttpClients());          // counts and times the real
//                                               // client's attempts

#ifndef VINDLE_TESTING_FAKE_HTTP_H_
#define VINDLE_TESTING_FAKE_HTTP_H_

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/base/clock.h"
#include "app/internal/base/deadline.h"
#include "app/internal/usecases/http.h"
#include "testing/fake_clock.h"

namespace vindle::test {

// What one scripted attempt meets.
struct HttpStep {
  Clock::duration takes = Clock::duration::zero();
  // The attempt fails with this, when set.
  std::optional<Error> failure;
  long status = 200;
  std::string type = "application/json";
  std::vector<std::string> chunks;  // the decoded body
  size_t rounds = 1;                // chunks that many times over
  bool endless = false;             // chunks over and over, for ever
  BodyEnd end;
};

// An attempt that takes `takes` and then fails with `e`.
inline HttpStep Fails(Error e, Clock::duration takes = {}) {
  HttpStep s;
  s.failure = std::move(e);
  s.takes = takes;
  return s;
}

// A final response with `status`, Content-Type `type` and the decoded body
// `chunks`, ending as `end` says.
inline HttpStep Answers(long status, std::string type,
                        std::vector<std::string> chunks, BodyEnd end = {}) {
  HttpStep s;
  s.status = status;
  s.type = std::move(type);
  s.chunks = std::move(chunks);
  s.end = std::move(end);
  return s;
}

class FakeHttp : public HttpClientFactory {
 public:
  // Plays `steps`, one per attempt (the last again once they run out), and
  // moves `clock` as the attempts take time. An attempt that would take the
  // deadline or longer ends at the deadline, with its failure.
  FakeHttp(FakeClock* clock, std::vector<HttpStep> steps)
      : clock_(clock), steps_(std::move(steps)) {}

  // Hands every attempt to a client of `real`, noting its start on `clock`.
  explicit FakeHttp(HttpClientFactory* real, Clock* clock = &Clock::System())
      : clock_(clock), real_(real) {}

  std::unique_ptr<HttpClient> New(const std::string& user_agent) override {
    ++clients;
    this->user_agent = user_agent;
    return std::make_unique<Client>(
        this, real_ != nullptr ? real_->New(user_agent) : nullptr);
  }

  // What was asked, and what came of it.
  int clients = 0;
  std::string user_agent;
  std::vector<Clock::time_point> attempts;  // when each started
  std::vector<std::string> urls;
  std::vector<std::vector<HttpHeader>> headers;
  std::vector<std::string> failures;  // each attempt's, "" for a response
  bool body_wanted = false;           // scripted: the sink took the body
  size_t bytes_taken = 0;             // scripted: body bytes handed over

 private:
  class Client : public HttpClient {
   public:
    Client(FakeHttp* h, std::unique_ptr<HttpClient> real)
        : h_(h), real_(std::move(real)) {}
    Result<Response> Get(const std::string& url,
                         const std::vector<HttpHeader>& hs,
                         const Deadline& deadline, BodySink* sink) override {
      h_->attempts.push_back(h_->clock_->Now());
      h_->urls.push_back(url);
      h_->headers.push_back(hs);
      Result<Response> r = real_ != nullptr
                               ? real_->Get(url, hs, deadline, sink)
                               : h_->Play(url, deadline, sink);
      h_->failures.push_back(r.ok() ? "" : r.error().text());
      return r;
    }

   private:
    FakeHttp* h_;
    std::unique_ptr<HttpClient> real_;
  };

  Result<Response> Play(const std::string& url, const Deadline& deadline,
                        BodySink* sink) {
    auto* clock = static_cast<FakeClock*>(clock_);
    const HttpStep& s = steps_[std::min(attempts.size(), steps_.size()) - 1];
    if (s.takes >= deadline.Remaining()) {
      clock->Advance(deadline.Remaining());
      return GetFailure(url, Deadline::Exceeded());
    }
    clock->Advance(s.takes);
    if (s.failure) return *s.failure;
    Response r{{s.status, s.type, ""}, s.end, url};
    body_wanted = sink->OnHead(r.head);
    if (!body_wanted || s.status == 204) return r;
    for (size_t round = 0; s.endless || round < s.rounds; ++round) {
      for (const std::string& c : s.chunks) {
        bytes_taken += c.size();
        if (!sink->OnBody(c)) return Response{r.head, {}, r.url};
      }
    }
    return r;
  }

  Clock* clock_;
  HttpClientFactory* real_ = nullptr;
  std::vector<HttpStep> steps_;
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_FAKE_HTTP_H_
