// The directory request's rules over a scripted client and a fake clock:
// the retry policy, its waits and the deadline, and what becomes of each
// response and body. No network, no waiting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/directory/decoder.h"
#include "app/internal/usecases/http.h"
#include "app/internal/usecases/requests.h"
#include "testing/failing_allocation.h"
#include "testing/fake_clock.h"
#include "testing/fake_http.h"

namespace vindle {
namespace {

using test::Answers;
using test::Fails;
using test::FakeClock;
using test::FakeHttp;
using test::HttpStep;

using std::chrono::milliseconds;
using std::chrono::seconds;
using Way = BodyEnd::Way;
using Kind = Error::Kind;

// The URL GetClusters builds from the api "directory.test"; CallFail and the scripted failures
// quote it, so expected texts match the Get prefix the client adds.
constexpr char kUrl[] = "https://directory.test/api/ServerCluster/clusters/";

// Every draw at its lowest, so each RetryWait is its shortest: 2 s before the second attempt and
// 2.5 s before each later one, as the attempt times in RetryPolicy show.
RandomSource Lowest() {
  return [](int64_t) { return int64_t{0}; };
}
// Every draw at n-1, the top of its range, so each wait is just under its upper bound: about 4 s,
// then about 5 s.
RandomSource Highest() {
  return [](int64_t n) { return n - 1; };
}

// One call of GetClusters: the fake clock and the scripted client it was
// made with, and what it returned.
struct ScriptedCall {
  // Held inside the heap-allocated ScriptedCall, so its address, which the fake client keeps,
  // stays the same once Call hands the object back.
  FakeClock clock;
  std::unique_ptr<FakeHttp> http;
  // Result needs a value to start from; this text shows only if GetClusters was never reached.
  Result<std::optional<ClustersSet>> result = Error("not called");

  std::string Text() const {
    return result.ok() ? "(ok)" : result.error().text();
  }
  // When each attempt started, in seconds from the call.
  std::vector<double> AttemptsAt() const {
    std::vector<double> out;
    // The fake clock starts at its zero time point, so each recorded start becomes seconds from
    // the call's start.
    for (auto t : http->attempts) {
      out.push_back(
          std::chrono::duration<double>(t - Clock::time_point{}).count());
    }
    return out;
  }
  // The fake clock's reading in seconds; with no real waiting, this is where the call left it.
  double Seconds() {
    return std::chrono::duration<double>(clock.Now() - Clock::time_point{})
        .count();
  }
};

// The defaults give a call that reaches the client: an api and a key set, the shortest waits,
// inline bodies and no filter. Tests override only what they check.
std::unique_ptr<ScriptedCall> Call(std::vector<HttpStep> steps,
                                   const RandomSource& random = Lowest(),
                                   std::string api = "directory.test",
                                   std::string key = "key",
                                   const BackgroundOptions& background = {},
                                   const ClusterFilter* filter = nullptr) {
  auto call = std::make_unique<ScriptedCall>();
  // The fake keeps a pointer to this call's clock, so its scripted delays and the call's deadline
  // run on the same fake time.
  call->http = std::make_unique<FakeHttp>(&call->clock, std::move(steps));
  Config cfg = NewConfig();
  cfg.orvel_api = api;
  cfg.orvel_api_key = key;
  call->result =
      GetClusters(cfg, *call->http, call->clock, random, filter, background);
  return call;
}

// The ways a body is taken: inline (the typical body), and beside the
// transfer from its first byte, through a ring of two 4-byte blocks.
struct Mode {
  const char* name;
  BackgroundOptions background;
};
const Mode kInline{"inline", {}};
// With threshold 0 every body goes beside the transfer; 8 bytes of ring against the 25-byte
// document below means the blocks are refilled several times per body.
const Mode kBeside{"beside the transfer",
                   {.threshold = 0,
                    .cpus = kBackgroundMinCpus,
                    .block_bytes = 4,
                    .blocks = 2}};

// The expected text of a failure wrapped twice: GetFailure's Get "<url>": prefix inside
// CallFailed's "orvel api call fail ".
std::string CallFail(const std::string& cause) {
  return "orvel api call fail Get \"" + std::string(kUrl) + "\": " + cause;
}

TEST(GetClustersRulesTest, NothingIsMadeWithoutApiAndKey) {
  // Each combination is scripted with a step that would succeed, so the message can only come from
  // the checks. The api is checked before the key, so both empty gives the api message.
  for (auto [api, key, text] :
       {std::tuple{"", "", "orvel api not configured"},
        std::tuple{"", "key", "orvel api not configured"},
        std::tuple{"directory.test", "", "orvel api key not configured"}}) {
    auto call =
        Call({Answers(200, "application/json", {"{}"})}, Lowest(), api, key);
    EXPECT_EQ(call->Text(), text);
    // Zero clients means the checks come before the factory is asked, so no attempt is made.
    EXPECT_EQ(call->http->clients, 0);
    EXPECT_TRUE(call->http->attempts.empty());
  }
}

TEST(GetClustersRulesTest, SendsTheKeyToTheUrl) {
  // The api goes into the URL as written, port and dot segments kept, and the key keeps its
  // blanks: trimming is left to the client.
  auto call = Call({Answers(200, "application/json", {"{}"})}, Lowest(),
                   "directory.test:8443/a/../b", " the key ");
  ASSERT_TRUE(call->result.ok()) << call->Text();
  EXPECT_EQ(call->http->clients, 1);
  EXPECT_EQ(call->http->user_agent, UserAgent());
  ASSERT_EQ(call->http->urls.size(), 1u);
  EXPECT_EQ(call->http->urls[0],
            "https://directory.test:8443/a/../b/api/ServerCluster/clusters/");
  ASSERT_EQ(call->http->headers[0].size(), 1u);
  EXPECT_EQ(call->http->headers[0][0].name, "X-Auth-Token");
  EXPECT_EQ(call->http->headers[0][0].value, " the key ");
}

// Which failures are tried again, when, and how the policy ends.
TEST(GetClustersRulesTest, RetryPolicy) {
  // The kinds decide retries: name resolution and temporary are tried again, while the refusal
  // below carries no kind and ends the call at once.
  const Error no_host("dial tcp: lookup directory.test: no such host",
                      Kind::kNameResolution);
  // With 3 s scripted per attempt: the first fails at 3 s, waits 2 s, the second starts at 5 s and
  // fails at 8 s, and the 2.5 s wait that follows would end at 10.5 s, so the deadline cuts it at
  // 10.
  const Error timed_out("dial tcp 192.0.2.1:443: connect: connection timed out",
                        Kind::kTemporary);
  const Error refused("dial tcp 192.0.2.1:443: connect: connection refused");
  const auto ok = Answers(200, "application/json", {"{\"clusters\":[]}"});
  struct Case {
    const char* name;
    std::vector<HttpStep> steps;
    RandomSource random;
    std::string text;              // "(ok)" for success
    std::vector<double> attempts;  // start of each, in seconds
    double seconds;                // when the call returned
  };
  // Shortest waits: attempts at 0, 2, 4.5, 7 and 9.5 s; the fifth fails, and its 2.5 s wait is cut
  // at 10, so a sixth never starts. In the 9999 ms row the temporary failure comes before the
  // deadline, so it is retried, but its 2 s wait is cut; the bare deadline text comes back without
  // the Get prefix, and the second step is never used.
  const std::vector<Case> cases = {
      {"name never resolves, shortest waits",
       {Fails(GetFailure(kUrl, no_host))},
       Lowest(),
       "orvel api call fail context deadline exceeded",
       {0, 2, 4.5, 7, 9.5},
       10},
      {"name never resolves, longest waits",
       {Fails(GetFailure(kUrl, no_host))},
       Highest(),
       "orvel api call fail context deadline exceeded",
       {0, 4, 9},
       10},
      {"resolves at the third attempt",
       {Fails(GetFailure(kUrl, no_host)), Fails(GetFailure(kUrl, no_host)), ok},
       Lowest(),
       "(ok)",
       {0, 2, 4.5},
       4.5},
      // The system gives up on a connection after 3 s: retried, and the
      // deadline cuts the wait after the second.
      {"connection attempts the system times out",
       {Fails(GetFailure(kUrl, timed_out), seconds(3))},
       Lowest(),
       "orvel api call fail context deadline exceeded",
       {0, 5},
       10},
      {"refused: once",
       {Fails(GetFailure(kUrl, refused))},
       Lowest(),
       CallFail(refused.text()),
       {0},
       0},
      {"too many redirects: once",
       {Fails(GetFailure(kUrl, Error("stopped after 10 redirects")))},
       Lowest(),
       CallFail("stopped after 10 redirects"),
       {0},
       0},
      {"no decoder: once",
       {Fails(Error("no decoder found for content encoding \"br\""))},
       Lowest(),
       "orvel api call fail no decoder found for content encoding "
       "\"br\"",
       {0},
       0},
      {"an attempt that runs into the deadline",
       {Fails(GetFailure(kUrl, timed_out), seconds(30))},
       Lowest(),
       CallFail("context deadline exceeded"),
       {0},
       10},
      {"a temporary failure found as the deadline passes",
       {Fails(GetFailure(kUrl, timed_out), milliseconds(9999)),
        Fails(GetFailure(kUrl, timed_out), milliseconds(1))},
       Lowest(),
       "orvel api call fail context deadline exceeded",
       {0},
       10},
      {"a status is never retried",
       {Answers(503, "text/plain", {"busy"})},
       Lowest(),
       "orvel api returned 503",
       {0},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Call(c.steps, c.random);
    // An attempt cut by the deadline keeps its Get prefix, because a failure of deadline kind is
    // returned as it came; a wait cut by the deadline yields the bare text.
    EXPECT_EQ(call->Text(), c.text);
    EXPECT_THAT(call->AttemptsAt(),
                ::testing::Pointwise(::testing::DoubleNear(1e-6), c.attempts));
    EXPECT_NEAR(call->Seconds(), c.seconds, 1e-6);
    // One client per call, shared by every attempt.
    EXPECT_EQ(call->http->clients, 1);
  }
}

// 200 runs with real randomness. Each wait but the last, which the deadline cuts, falls in its
// range: [2 s, 4 s) for the first and [2.5 s, 5 s) for later ones.
TEST(GetClustersRulesTest, EveryWaitIsWithinItsBounds) {
  const Error no_host("dial tcp: lookup x: no such host",
                      Kind::kNameResolution);
  for (int i = 0; i < 200; ++i) {
    auto call = Call({Fails(no_host)}, SystemRandomSource());
    const std::vector<Clock::duration> sleeps = call->clock.Sleeps();
    ASSERT_GE(sleeps.size(), 2u);
    // Shortest waits give five sleeps: four whole ones and a fifth cut at 10 s.
    ASSERT_LE(sleeps.size(), 5u);
    for (size_t k = 0; k + 1 < sleeps.size(); ++k) {  // the last is cut
      EXPECT_GE(sleeps[k], k == 0 ? milliseconds(2000) : milliseconds(2500));
      EXPECT_LT(sleeps[k], k == 0 ? milliseconds(4000) : milliseconds(5000));
    }
    EXPECT_EQ(call->Text(), "orvel api call fail context deadline exceeded");
    // Each run ends exactly at the 10 s deadline: the last wait is cut there, not slept out.
    EXPECT_EQ(call->clock.Now(), Clock::time_point{} + seconds(10));
  }
}

// What each final response and its body come to.
TEST(GetClustersRulesTest, ResponsesAndBodies) {
  // 25 bytes; the cases feed it whole, in two pieces, or cut to its first 10 bytes.
  const std::string doc = R"({"clusters":[{"id":"a"}]})";
  const std::string half = doc.substr(0, 10);
  // An early end, which for a body read whole is no failure by itself.
  const BodyEnd cut{Way::kCutShort, Error("unexpected EOF")};
  const BodyEnd reset{
      Way::kFailed,
      Error("read tcp 127.0.0.1:5->127.0.0.1:443: read: connection reset by "
            "peer")};
  // Temporary kind; for a body read whole NotRetried strips it, so the call still makes only one
  // attempt.
  const BodyEnd timed_out{
      Way::kFailed,
      Error("read tcp 127.0.0.1:5->127.0.0.1:443: read: connection timed out",
            Kind::kTemporary)};
  // NotRetried keeps the deadline kind on this one.
  const BodyEnd deadline{Way::kFailed, Deadline::Exceeded()};
  struct Case {
    const char* name;
    HttpStep step;
    std::string text;  // "(ok)", "(null)"
    // What OnHead returned: true for a 200 or for a body that is not streamed. A 204 has an empty
    // type, so it is not streamed and counts as wanted.
    bool body_wanted;
  };
  // "text cut short": the body is not streamed, so no read error reaches the decoder, yet the 10
  // bytes hold no whole value and the decoder itself reports unexpected EOF. "json, whole
  // document, then reset": the value was complete before the reset, so the read error passed to
  // Decode changes nothing.
  const std::vector<Case> cases = {
      {"json", Answers(200, "application/json", {doc}), "(ok)", true},
      {"json in pieces",
       Answers(200, "application/json", {doc.substr(0, 3), doc.substr(3)}),
       "(ok)", true},
      {"no type", Answers(200, "", {doc}), "(ok)", true},
      {"null", Answers(200, "application/json", {" null "}), "(null)", true},
      {"empty", Answers(200, "application/json", {}),
       "decode response body failed: EOF", true},
      {"json cut short", Answers(200, "application/json", {half}, cut),
       "decode response body failed: unexpected EOF", true},
      {"text cut short", Answers(200, "text/plain", {half}, cut),
       "decode response body failed: unexpected EOF", true},
      {"text, whole document, then cut short",
       Answers(200, "text/plain", {doc}, cut), "(ok)", true},
      {"json reset", Answers(200, "application/json", {half}, reset),
       "decode response body failed: " + reset.failure.error().text(), true},
      {"json, whole document, then reset",
       Answers(200, "application/json", {doc}, reset), "(ok)", true},
      {"xml reset", Answers(200, "text/xml", {half}, reset),
       "decode response body failed: " + reset.failure.error().text(), true},
      // A body read whole that fails fails the call, whatever came.
      {"text reset", Answers(200, "text/html", {doc}, reset),
       CallFail(reset.failure.error().text()), true},
      {"text timed out: not retried",
       Answers(200, "text/html", {doc}, timed_out),
       CallFail(timed_out.failure.error().text()), true},
      {"json cut by the deadline",
       Answers(200, "application/json", {half}, deadline),
       "decode response body failed: context deadline exceeded", true},
      {"text cut by the deadline", Answers(200, "text/plain", {half}, deadline),
       CallFail("context deadline exceeded"), true},
      {"401", Answers(401, "application/json", {doc}),
       "orvel api unauthorized 401", false},
      {"401 text", Answers(401, "text/plain", {"who"}),
       "orvel api unauthorized 401", true},
      {"500 json: not read", Answers(500, "application/json", {doc}),
       "orvel api returned 500", false},
      {"500 text: read and dropped", Answers(500, "text/plain", {doc}),
       "orvel api returned 500", true},
      {"500 text reset", Answers(500, "text/plain", {doc}, reset),
       CallFail(reset.failure.error().text()), true},
      {"204", Answers(204, "", {}), "orvel api returned 204", true},
      {"201", Answers(201, "application/json", {doc}), "orvel api returned 201",
       false},
  };
  // The expected document is the same text decoded directly.
  const ClustersSet want = DecodeDirectory(doc).value().value();
  // Every case runs inline and beside the transfer, and must end the same way in both.
  for (const Mode& mode : {kInline, kBeside}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      auto call =
          Call({c.step}, Lowest(), "directory.test", "key", mode.background);
      std::string text = call->Text();
      if (call->result.ok()) {
        text = call->result.value().has_value() ? "(ok)" : "(null)";
      }
      EXPECT_EQ(text, c.text);
      if (text == "(ok)") {
        EXPECT_EQ(*call->result.value(), want);
      }
      // No body outcome is retried: one attempt and no waits in every case.
      EXPECT_EQ(call->http->attempts.size(), 1u);
      EXPECT_TRUE(call->clock.Sleeps().empty());
      EXPECT_EQ(call->http->body_wanted, c.body_wanted);
    }
  }
}

// A body has no size limit of its own: 300 MiB of blanks are read to their
// end and reach the decoder, which finds no value in them; a body that is
// only dropped is read to its end too. Only the deadline ends a body that
// never ends.
TEST(GetClustersRulesTest, ABodyHasNoSizeLimitOfItsOwn) {
  // 1 MiB of spaces, sent kRounds times: 300 MiB in all.
  const std::string blanks(1 << 20, ' ');
  constexpr size_t kRounds = 300;
  struct Case {
    const char* name;
    HttpStep step;
    std::string text;
  };
  auto blank_body = [&](long status, const char* type) {
    // rounds repeats the single chunk, so the body is 300 chunks of 1 MiB.
    HttpStep s = Answers(status, type, {blanks});
    s.rounds = kRounds;
    return s;
  };
  // Beside the transfer from the first byte, as well as inline.
  const BackgroundOptions beside{.threshold = 0, .cpus = kBackgroundMinCpus};
  for (const Case& c :
       std::vector<Case>{{"json of blanks", blank_body(200, "application/json"),
                          "decode response body failed: EOF"},
                         {"text of blanks", blank_body(200, "text/plain"),
                          "decode response body failed: EOF"},
                         {"dropped", blank_body(500, "text/plain"),
                          "orvel api returned 500"}}) {
    SCOPED_TRACE(c.name);
    // Default ring sizes here, unlike kBeside's two 4-byte blocks.
    for (const BackgroundOptions& b : {BackgroundOptions{}, beside}) {
      auto call = Call({c.step}, Lowest(), "directory.test", "key", b);
      EXPECT_EQ(call->Text(), c.text);
      // Every byte is taken: neither the decoder finding no value nor the dropping of a 500 body
      // stops the read early.
      EXPECT_EQ(call->http->bytes_taken, kRounds * blanks.size());
    }
  }
}

// A decode still running beside the transfer when the deadline passes ends
// as the body cut by the deadline would (the inline rows "json cut by the
// deadline" and "text cut by the deadline" above): here the transfer has
// handed over the whole body, and the deadline passes while cluster a is
// decoded.
TEST(GetClustersRulesTest, TheDeadlinePassesDuringTheDecode) {
  class PassesTheDeadline : public ClusterFilter {
   public:
    explicit PassesTheDeadline(FakeClock* clock) : clock_(clock) {}
    bool Keep(const ClusterView& cluster) const override {
      // Moves the fake clock the full 10 s while cluster a is decoded, so the deadline passes
      // after the transfer is done.
      if (cluster.id == "a") clock_->Advance(seconds(10));
      return true;
    }

   private:
    FakeClock* clock_;
  };
  const std::string doc = R"({"clusters":[{"id":"a"},{"id":"b"},{"id":"c"}]})";
  struct Case {
    const char* type;
    std::string text;
  };
  for (const Case& c :
       {Case{"application/json",
             "decode response body failed: context deadline exceeded"},
        Case{"text/plain", CallFail("context deadline exceeded")}}) {
    SCOPED_TRACE(c.type);
    auto call = std::make_unique<ScriptedCall>();
    call->http = std::make_unique<FakeHttp>(
        &call->clock, std::vector<HttpStep>{Answers(200, c.type, {doc})});
    // Must outlive the call, which it does here as a local of the loop body.
    PassesTheDeadline filter(&call->clock);
    Config cfg = NewConfig();
    cfg.orvel_api = "directory.test";
    cfg.orvel_api_key = "key";
    call->result = GetClusters(cfg, *call->http, call->clock, Lowest(), &filter,
                               kBeside.background);
    EXPECT_EQ(call->Text(), c.text);
    EXPECT_EQ(call->http->attempts.size(), 1u);
    // The whole document was taken, so the deadline passed during the decode and not during the
    // transfer.
    EXPECT_EQ(call->http->bytes_taken, doc.size());
  }
}

// Whichever allocation fails, on the transfer's thread or on the decode's,
// std::bad_alloc comes out of the call (the run makes it the stage's "out of
// memory" line), and nothing is left running.
TEST(GetClustersRulesTest, AnAllocationFailureOnEitherThreadEndsTheCall) {
  // Two clusters, one with a nested media server, so decoding allocates for nested values as well.
  const std::string doc =
      R"({"clusters":[{"id":"a","mediaServers":[{"friendlyName":"x",)"
      R"("serverAddress":"wss://x.example"}]},{"id":"b"}]})";
  int failures = 0;
  // n chooses which allocation fails, counting from the first. The sweep goes on until n passes
  // the call's last allocation and nothing fails.
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    // Bounds the sweep so that it cannot loop forever.
    ASSERT_LT(n, 10000);
    // A fresh clock and a fresh fake each round, so every run starts from the same state.
    FakeClock clock;
    FakeHttp http(&clock, {Answers(200, "application/json",
                                   {doc.substr(0, 9), doc.substr(9)})});
    Config cfg = NewConfig();
    cfg.orvel_api = "directory.test";
    cfg.orvel_api_key = "key";
    std::optional<Result<std::optional<ClustersSet>>> got;
    // failed tells whether the nth allocation was made to fail; threw tells whether the call ended
    // with an exception.
    const auto [failed, threw] = test::RunFailingAllocation(n, [&] {
      got =
          GetClusters(cfg, http, clock, Lowest(), nullptr, kBeside.background);
    });
    // A failed allocation always comes out as an exception, and none is thrown without one.
    EXPECT_EQ(threw, failed);
    if (!threw) {
      ASSERT_TRUE(got->ok()) << got->error().text();
      EXPECT_EQ(got->value()->clusters.size(), 2u);
    }
    // Once nothing fails, the run above has been checked to succeed fully, and the sweep ends.
    if (!failed) break;
    ++failures;
  }
  // More than 10 allocations of the call were each failed in turn.
  EXPECT_GT(failures, 10);
}

// The filter given to the call decides what the document holds.
TEST(GetClustersRulesTest, TheFilterDecidesWhatIsKept) {
  class KeepB : public ClusterFilter {
   public:
    bool Keep(const ClusterView& cluster) const override {
      // Keeps only cluster b.
      return cluster.id == "b";
    }
  } keep_b;
  FakeClock clock;
  FakeHttp http(&clock, {Answers(200, "application/json",
                                 {R"({"clusters":[{"id":"a","name":"A"},)",
                                  R"({"id":"b","name":"B"}]})"})});
  Config cfg = NewConfig();
  cfg.orvel_api = "directory.test";
  cfg.orvel_api_key = "key";
  auto kept = GetClusters(cfg, http, clock, Lowest(), &keep_b);
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  ASSERT_TRUE(kept.value().has_value());
  ASSERT_EQ(kept.value()->clusters.size(), 1u);
  EXPECT_EQ(kept.value()->clusters[0].id, "b");
  // Under a filter only what selection reads is kept, so the name stays empty.
  EXPECT_EQ(kept.value()->clusters[0].name, "");  // not read by selection

  // Same fake and clock, now without a filter: the fake answers with its single step again, and
  // everything is kept, names included.
  auto whole = GetClusters(cfg, http, clock, Lowest());
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  ASSERT_EQ(whole.value()->clusters.size(), 2u);
  EXPECT_EQ(whole.value()->clusters[1].name, "B");
}

}  // namespace
}  // namespace vindle
