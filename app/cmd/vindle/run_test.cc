/*
 * Drives Run with fake stages and reads back what it writes to two temporary descriptors, one
 * standing for standard output and one for the logger's stream. Fakes records each stage's call
 * and returns a preset result, so a table can check which stages ran, in which order, and the
 * exact text on each stream. Further tests cover running out of memory inside a stage, result
 * lines longer than one write piece, moving rather than copying between stages, a closed output
 * descriptor, and slow readers on non-blocking pipes.
 */
#include "app/cmd/vindle/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include "testing/failing_allocation.h"

namespace vindle {
namespace {

using List = std::vector<std::string>;

// Reads back everything written to a temporary file descriptor.
class TempFd {
 public:
  TempFd() {
    char path[] = "/tmp/run_testXXXXXX";
    // mkstemp fills in the X's and opens a new file; unlinking it at once leaves nothing in /tmp
    // once the descriptor is closed.
    fd_ = mkstemp(path);
    unlink(path);
  }
  ~TempFd() { close(fd_); }
  int fd() const { return fd_; }
  std::string Read() const {
    std::string out;
    char buf[1 << 16];
    ssize_t n;
    // pread from offset out.size() reads from the start whatever the descriptor's own offset,
    // which the writes under test have moved; the loop ends at end of file or on an error.
    while ((n = pread(fd_, buf, sizeof buf, out.size())) > 0) {
      out.append(buf, n);
    }
    return out;
  }

 private:
  int fd_;
};

// One cluster with ID "a" and two entries; the tests only count it or pass it through, so
// selection's fake records it as select:1.
ClustersSet TwoClusters() {
  ClustersSet set;
  set.clusters.push_back(
      {{{{}, "x", "x.example", ""}, {{}, "y", "y.example", ""}}, "a", "", ""});
  return set;
}

// Fake stages that record what they were called with.
struct Fakes {
  Status parse;
  // Each optional result is set only for the stages a case lets run; `calls` is what shows that
  // the later ones were not reached.
  std::optional<Result<std::optional<ClustersSet>>> clusters;
  std::optional<Result<XmppServersList>> selection;
  std::optional<Result<List>> dedup;

  // One record per stage call; get_clusters adds the API text it saw and create_xmpp_servers_list
  // the number of clusters it received.
  std::vector<std::string> calls;
  // What de-duplication was given, kept so a test can check it got selection's entries.
  List dedup_input;

  // The lambdas capture `this`, so this Fakes must outlive every call of the returned Stages.
  // parse_env writes "api" into the config, so "get:api" shows that get_clusters sees the Config
  // the first stage filled in.
  Stages Make() {
    Stages s;
    s.parse_env = [this](Config* cfg) {
      calls.push_back("parse");
      cfg->orvel_api = "api";
      return parse;
    };
    s.get_clusters = [this](const Config& cfg) {
      calls.push_back("get:" + cfg.orvel_api);
      return *clusters;
    };
    s.create_xmpp_servers_list = [this](const Config&, ClustersSet c) {
      calls.push_back("select:" + std::to_string(c.clusters.size()));
      return *selection;
    };
    s.delete_duplicates_xmpp_servers = [this](List in) {
      calls.push_back("dedup");
      dedup_input = std::move(in);
      return *dedup;
    };
    return s;
  }
};

// The time field every compared log line carries: the loggers of those tests all use a clock
// returning the same fixed instant, and TZ is set to UTC.
constexpr char kTime[] = "\"time\":\"2025-03-14T06:26:53Z\"";

// Builds one expected log line; a null `error` leaves the field out, as warn and info lines have
// none. Texts are put in as given, so callers pass them already escaped.
std::string Line(const char* level, const char* error, const char* message) {
  std::string s = std::string("{\"level\":\"") + level + "\",";
  if (error) s += std::string("\"error\":\"") + error + "\",";
  s += kTime;
  s += std::string(",\"message\":\"") + message + "\"}\n";
  return s;
}

TEST(RunTest, OutcomeTable) {
  // Makes local time UTC for this process, so the fixed instant is printed with a Z, as kTime
  // expects.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string warn =
      Line("warn", nullptr, "could not add the bridge to any clusters. exit");
  struct Case {
    const char* name;
    Fakes fakes;
    std::vector<std::string> calls;
    std::string stdout_text;
    std::string stderr_text;
  };
  // Packs the four preset results; an empty optional marks a stage the case expects never to
  // reach.
  auto fakes = [](Status p, std::optional<Result<std::optional<ClustersSet>>> c,
                  std::optional<Result<XmppServersList>> s,
                  std::optional<Result<List>> d) {
    Fakes f;
    f.parse = p;
    f.clusters = c;
    f.selection = s;
    f.dedup = d;
    return f;
  };
  // A failing stage stops the run, so no later stage is called; selection with either list empty
  // ends in the warn line, and de-duplication is called only when there are entries. Logged texts
  // come back escaped: a quote becomes backslash-quote, and the line breaks of forged IDs become
  // \n and \r, while standard output keeps the texts as they are.
  std::vector<Case> cases = {
      {"configuration fails",
       fakes(Error("parse failed: env: required environment variable "
                   "\"BRIDGE_WS_DOMAIN\" is not set"),
             {}, {}, {}),
       {"parse"},
       "",
       Line("error",
            "parse failed: env: required environment variable "
            "\\\"BRIDGE_WS_DOMAIN\\\" is not set",
            "could not get a configuration. exit")},
      {"directory fails",
       fakes(Status(), Error("orvel api unauthorized 401"), {}, {}),
       {"parse", "get:api"},
       "",
       Line("error", "orvel api unauthorized 401",
            "could not get a clusters information. exit")},
      {"selection fails",
       fakes(Status(), std::optional<ClustersSet>(TwoClusters()),
             Error("couldn't find itself in the cluster err: x"), {}),
       {"parse", "get:api", "select:1"},
       "",
       Line("error", "couldn't find itself in the cluster err: x",
            "could not get a xmpp servers. exit")},
      {"de-duplication fails",
       fakes(Status(), std::optional<ClustersSet>(TwoClusters()),
             XmppServersList{{"x:a"}, {"a"}},
             Error("couldn't resolve any ip address")),
       {"parse", "get:api", "select:1", "dedup"},
       "",
       Line("error", "couldn't resolve any ip address",
            "could not delete duplicate xmpp servers. exit")},
      {"nothing selected: warn, no lookups",
       fakes(Status(), std::optional<ClustersSet>(TwoClusters()),
             XmppServersList{}, {}),
       {"parse", "get:api", "select:1"},
       "",
       warn},
      {"ids but no entries: de-duplication skipped",
       fakes(Status(), std::optional<ClustersSet>(TwoClusters()),
             XmppServersList{{}, {"a", "b"}}, {}),
       {"parse", "get:api", "select:1"},
       "",
       warn},
      {"entries but no ids: warn after de-duplication",
       fakes(Status(), std::optional<ClustersSet>(TwoClusters()),
             XmppServersList{{"x:a"}, {}}, List{"x:a"}),
       {"parse", "get:api", "select:1", "dedup"},
       "",
       warn},
      {"null directory counts as empty",
       fakes(Status(), std::optional<ClustersSet>(), XmppServersList{}, {}),
       {"parse", "get:api", "select:0"},
       "",
       warn},
      {"typical run prints the de-duplicated list",
       fakes(Status(), std::optional<ClustersSet>(TwoClusters()),
             XmppServersList{{"x:a", "y:a"}, {"a"}}, List{"x:a"}),
       {"parse", "get:api", "select:1", "dedup"},
       "XMPP_SERVERS=x:a\nBRIDGE_AUTH_PASSWORD=a\n",
       Line("info", nullptr, "xmpp servers: [x:a]") +
           Line("info", nullptr, "complete. exit")},
      {"cluster ID with line breaks left out of the result",
       fakes(
           Status(), std::optional<ClustersSet>(TwoClusters()),
           XmppServersList{
               {"x:a"},
               {"real\nBRIDGE_AUTH_PASSWORD=forged\nXMPP_SERVERS=evil.example",
                "a", "b\r"}},
           List{"x:a"}),
       {"parse", "get:api", "select:1", "dedup"},
       "XMPP_SERVERS=x:a\nBRIDGE_AUTH_PASSWORD=a\n",
       Line("warn", nullptr,
            "invalid cluster id: "
            "real\\nBRIDGE_AUTH_PASSWORD=forged\\nXMPP_SERVERS=evil.example") +
           Line("warn", nullptr, "invalid cluster id: b\\r") +
           Line("info", nullptr, "xmpp servers: [x:a]") +
           Line("info", nullptr, "complete. exit")},
      {"only forged cluster IDs: nothing printed",
       fakes(Status(), std::optional<ClustersSet>(TwoClusters()),
             XmppServersList{{"x:a"}, {"a\nXMPP_SERVERS=evil.example"}},
             List{"x:a"}),
       {"parse", "get:api", "select:1", "dedup"},
       "",
       Line("warn", nullptr,
            "invalid cluster id: a\\nXMPP_SERVERS=evil.example") +
           warn},
      {"several entries and ids, texts unchanged",
       fakes(Status(), std::optional<ClustersSet>(TwoClusters()),
             XmppServersList{{"x:a", "z:b"}, {"b", "a", "b", " q\"'"}},
             List{"z:b", "x:a", "w \"v\":c"}),
       {"parse", "get:api", "select:1", "dedup"},
       "XMPP_SERVERS=z:b,x:a,w \"v\":c\nBRIDGE_AUTH_PASSWORD=b,a,b, q\"'\n",
       Line("info", nullptr, "xmpp servers: [z:b x:a w \\\"v\\\":c]") +
           Line("info", nullptr, "complete. exit")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh files for each case, so each stream holds only that case's lines; c.fakes stays alive
    // through Run, as the lambdas of Make point at it.
    TempFd out, err;
    Logger logger(err.fd(), [] { return std::time_t{1741933613}; });
    vindle::Run(c.fakes.Make(), out.fd(), logger);
    EXPECT_EQ(c.fakes.calls, c.calls);
    EXPECT_EQ(out.Read(), c.stdout_text);
    EXPECT_EQ(err.Read(), c.stderr_text);
  }
}

// A stage that runs out of memory fails like any other, with its own line.
TEST(RunTest, OutOfMemoryInAStage) {
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    const char* name;
    const char* stage;  // the one that throws
    bool nothing_left;  // and every later allocation fails too
    std::string want_err;
  } cases[] = {
      {"configuration", "parse", false,
       Line("error", "out of memory", "could not get a configuration. exit")},
      {"directory", "get", false,
       Line("error", "out of memory",
            "could not get a clusters information. exit")},
      {"selection", "select", false,
       Line("error", "out of memory", "could not get a xmpp servers. exit")},
      {"de-duplication", "dedup", false,
       Line("error", "out of memory",
            "could not delete duplicate xmpp servers. exit")},
      {"configuration, nothing left", "parse", true,
       Line("error", "out of memory", "could not get a configuration. exit")},
      {"directory, nothing left", "get", true,
       Line("error", "out of memory",
            "could not get a clusters information. exit")},
      {"selection, nothing left", "select", true,
       Line("error", "out of memory", "could not get a xmpp servers. exit")},
      {"de-duplication, nothing left", "dedup", true,
       Line("error", "out of memory",
            "could not delete duplicate xmpp servers. exit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    f.clusters = std::optional<ClustersSet>(TwoClusters());
    f.selection = XmppServersList{{"x:a"}, {"a"}};
    f.dedup = List{"x:a"};
    Stages stages = f.Make();
    const std::string stage = c.stage;
    // Emplaced just before the throw when a case asks for it and reset once Run returns, so Run's
    // error line must come out with no memory to spare, and the checks after it can allocate
    // again.
    std::optional<test::NoMemoryLeft> none_left;
    // Throws only in the stage the case names, before the wrapped fake is called, so the throwing
    // stage records nothing.
    auto oom = [&](const char* name) {
      if (stage != name) return;
      if (c.nothing_left) none_left.emplace();
      throw std::bad_alloc();
    };
    // A copy of the fake stages in which each one first checks whether it is the stage to throw
    // std::bad_alloc.
    Stages wrapped = stages;
    wrapped.parse_env = [&](Config* cfg) {
      oom("parse");
      return stages.parse_env(cfg);
    };
    wrapped.get_clusters = [&](const Config& cfg) {
      oom("get");
      return stages.get_clusters(cfg);
    };
    wrapped.create_xmpp_servers_list = [&](const Config& cfg, ClustersSet set) {
      oom("select");
      return stages.create_xmpp_servers_list(cfg, std::move(set));
    };
    wrapped.delete_duplicates_xmpp_servers = [&](List in) {
      oom("dedup");
      return stages.delete_duplicates_xmpp_servers(std::move(in));
    };
    TempFd out, err;
    Logger logger(err.fd(), [] { return std::time_t{1741933613}; });
    vindle::Run(wrapped, out.fd(), logger);
    none_left.reset();
    // Nothing reaches standard output, and the log holds just the failing stage's error line with
    // the text "out of memory", also when nothing was left to allocate.
    EXPECT_EQ(out.Read(), "");
    EXPECT_EQ(err.Read(), c.want_err);
  }
}

// Result lines longer than one write piece arrive whole and in order.
TEST(RunTest, LongResultLines) {
  List entries, ids;
  std::string want_servers = "XMPP_SERVERS=",
              want_ids = "BRIDGE_AUTH_PASSWORD=";
  // 40000 entries and IDs make both result lines many 64 KiB pieces long, so every join between
  // pieces is checked.
  for (int i = 0; i < 40000; ++i) {
    entries.push_back("media-server-" + std::to_string(i) + ".example:c" +
                      std::to_string(i));
    ids.push_back("c" + std::to_string(i));
    if (i > 0) {
      want_servers += ",";
      want_ids += ",";
    }
    want_servers += entries.back();
    want_ids += ids.back();
  }
  ids.push_back(std::string(200000, 'L'));  // one item over a piece
  want_ids += "," + ids.back();
  Fakes f;
  f.clusters = std::optional<ClustersSet>(TwoClusters());
  f.selection = XmppServersList{entries, ids};
  // De-duplication keeps every entry, so the output must list them all, in order.
  f.dedup = entries;
  TempFd out, err;
  // No fixed clock: only standard output is compared here.
  Logger logger(err.fd());
  vindle::Run(f.Make(), out.fd(), logger);
  EXPECT_EQ(out.Read(), want_servers + "\n" + want_ids + "\n");
}

TEST(RunTest, DeDuplicationGetsTheSelectedEntries) {
  Fakes f;
  f.clusters = std::optional<ClustersSet>(TwoClusters());
  f.selection = XmppServersList{{"x:a", "y:a"}, {"a"}};
  f.dedup = List{"x:a"};
  TempFd out, err;
  Logger logger(err.fd());
  vindle::Run(f.Make(), out.fd(), logger);
  // De-duplication receives selection's xmpp_servers unchanged, both entries in their order.
  EXPECT_EQ(f.dedup_input, (List{"x:a", "y:a"}));
}

// The directory goes into selection, and the entries into de-duplication,
// by moving: each stage gets the very texts the previous one made (the same
// buffers), and the run holds no copy of them meanwhile, so selection and
// de-duplication can release what they have used.
TEST(RunTest, TheDirectoryAndTheEntriesAreMovedOn) {
  // 1000 bytes is too long for a string's inline storage, so the text lives in a heap buffer whose
  // address survives a move but not a copy.
  const std::string long_id(1000, 'i');
  const char* id_buffer = nullptr;
  const char* entry_buffer = nullptr;
  std::vector<std::string> calls;
  Stages s;
  s.parse_env = [](Config*) { return Status(); };
  s.get_clusters = [&](const Config&) {
    ClustersSet set;
    set.clusters.push_back({{{{}, "x", "x.example", ""}}, long_id, "", ""});
    // The address of the ID's buffer, compared in selection to tell a move from a copy.
    id_buffer = set.clusters[0].id.data();
    return Result<std::optional<ClustersSet>>(std::move(set));
  };
  s.create_xmpp_servers_list = [&](const Config&, ClustersSet set) {
    calls.push_back(set.clusters[0].id.data() == id_buffer ? "select: moved"
                                                           : "select: copied");
    XmppServersList list;
    list.xmpp_servers.push_back("x:" + set.clusters[0].id);
    entry_buffer = list.xmpp_servers[0].data();
    // The ID itself moves on into cluster_ids, so the printed ID is that same text.
    list.cluster_ids.push_back(std::move(set.clusters[0].id));
    return Result<XmppServersList>(std::move(list));
  };
  s.delete_duplicates_xmpp_servers = [&](List in) {
    calls.push_back(in[0].data() == entry_buffer ? "dedup: moved"
                                                 : "dedup: copied");
    return Result<List>(std::move(in));
  };
  TempFd out, err;
  Logger logger(err.fd());
  vindle::Run(s, out.fd(), logger);
  EXPECT_EQ(calls, (List{"select: moved", "dedup: moved"}));
  EXPECT_EQ(out.Read(), "XMPP_SERVERS=x:" + long_id +
                            "\nBRIDGE_AUTH_PASSWORD=" + long_id + "\n");
}

TEST(RunTest, FailedStdoutWriteChangesNothing) {
  Fakes f;
  f.clusters = std::optional<ClustersSet>(TwoClusters());
  f.selection = XmppServersList{{"x:a"}, {"a"}};
  f.dedup = List{"x:a"};
  TempFd err;
  // A descriptor number that was just closed: every write of the result lines fails on it.
  int closed = dup(err.fd());
  close(closed);
  Logger logger(err.fd());
  vindle::Run(f.Make(), closed, logger);
  std::string log = err.Read();
  // Both info lines still come, so a failed result write is not reported and does not end the run.
  EXPECT_NE(log.find("xmpp servers: [x:a]"), std::string::npos);
  EXPECT_NE(log.find("complete. exit"), std::string::npos);
}

// A caller may hand the tool non-blocking pipes and read them slowly: write
// then answers EAGAIN. Both result lines and every log line must still
// arrive whole (a cut XMPP_SERVERS line would pass for a result).
TEST(RunTest, NonBlockingPipesWithSlowReadersGetWholeLines) {
  // About 9000 entries of up to ten bytes make a result line, and an info line, far longer than a
  // pipe's usual 64 KiB buffer, so writes meet EAGAIN while the reader sleeps.
  List entries;
  for (int i = 0; i < 9000; ++i)
    entries.push_back("host" + std::to_string(i) + ":a");
  Fakes f;
  f.clusters = std::optional<ClustersSet>(TwoClusters());
  f.selection = XmppServersList{entries, {"a"}};
  f.dedup = entries;

  struct SlowPipe {
    int fds[2];
    std::string got;
    std::thread reader;
    SlowPipe() {
      EXPECT_EQ(pipe(fds), 0);
      // Only the write end is made non-blocking; the reader thread's read still waits for data.
      fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
      reader = std::thread([this] {
        char buf[4096];
        for (;;) {
          // A pause of one millisecond before each read of at most 4096 bytes keeps the pipe full
          // for most of the run.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const ssize_t n = read(fds[0], buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
      });
    }
    // Closing the write end makes read return 0 once the pipe is drained, which ends the reader;
    // joining it comes before `got` is used.
    std::string Finish() {
      close(fds[1]);
      reader.join();
      close(fds[0]);
      return got;
    }
  } out, err;
  // The logger writes to the other slow pipe, so the long info line meets EAGAIN too.
  Logger logger(err.fds[1], [] { return std::time_t{1741933613}; });
  vindle::Run(f.Make(), out.fds[1], logger);

  std::string joined;
  // The expected result joins the entries with commas, as the result line does.
  for (const std::string& e : entries)
    joined += (joined.empty() ? "" : ",") + e;
  // Compared with == inside EXPECT_TRUE, so a failure shows no dump of these long texts; for the
  // log only its size is added.
  EXPECT_TRUE(out.Finish() ==
              "XMPP_SERVERS=" + joined + "\nBRIDGE_AUTH_PASSWORD=a\n");
  const std::string log = err.Finish();
  std::string list;
  // The info line lists the entries in brackets, separated by spaces.
  for (const std::string& e : entries) list += (list.empty() ? "" : " ") + e;
  EXPECT_TRUE(log ==
              Line("info", nullptr, ("xmpp servers: [" + list + "]").c_str()) +
                  Line("info", nullptr, "complete. exit"))
      << log.size() << " bytes of log";
}

}  // namespace
}  // namespace vindle
