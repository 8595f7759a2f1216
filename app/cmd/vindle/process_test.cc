// Runs the built binary as a script would and checks what it leaves on the
// two streams and in its exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
  // Stays -1 when a pipe call fails, since RunVindle then returns a default Outcome without
  // starting the binary.
  int status = -1;
  std::string out, err;
};

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  return s;
}

// Executes the binary with exactly `env` as its environment, so an empty vector gives it an empty
// environment; argv[0] is the binary's path, put before `args`.
Outcome RunVindle(std::vector<std::string> args, std::vector<std::string> env) {
  std::string bin = VINDLE_BINARY_DIR "/vindle";
  args.insert(args.begin(), bin);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // In the child the pipes' write ends become standard output and standard error; 127 is the
    // exit status when execve fails.
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copies of the write ends; otherwise ReadAll would never see end of file.
  close(out[1]);
  close(err[1]);
  Outcome o;
  o.out =
      ReadAll(out[0]);  // small outputs: reading one after the other is fine
  o.err = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  waitpid(pid, &o.status, 0);
  return o;
}

// Matches the whole of standard error: one error line with the three missing required settings, a
// time in UTC or with an offset, and a final newline.
const char kConfigError[] =
    R"re(^\{"level":"error","error":"parse failed: env: required environment variable \\"BRIDGE_WS_DOMAIN\\" is not set; required environment variable \\"BRIDGE_ORVEL_API\\" is not set; required environment variable \\"BRIDGE_ORVEL_API_KEY\\" is not set","time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})","message":"could not get a configuration. exit"\}
$)re";

TEST(ProcessTest, EmptyEnvironmentGivesOneErrorLineAndExitZero) {
  // Arguments change nothing, not even one shaped like a setting: each run gives the same single
  // line.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"-v", "BRIDGE_WS_DOMAIN=x", "extra"}}) {
    Outcome o = RunVindle(args, {});
    ASSERT_TRUE(WIFEXITED(o.status)) << o.status;
    EXPECT_EQ(WEXITSTATUS(o.status), 0);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, ::testing::MatchesRegex(kConfigError));
  }
}

// Empty values pass the configuration stage and the directory stage reports the empty API; with TZ
// empty the time is UTC, so the pattern expects Z.
TEST(ProcessTest, EmptyApiIsReportedByTheDirectoryStage) {
  Outcome o = RunVindle({}, {"BRIDGE_WS_DOMAIN=", "BRIDGE_ORVEL_API=",
                             "BRIDGE_ORVEL_API_KEY=secret", "TZ="});
  ASSERT_TRUE(WIFEXITED(o.status));
  EXPECT_EQ(WEXITSTATUS(o.status), 0);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(
      o.err,
      ::testing::MatchesRegex(
          R"re(^\{"level":"error","error":"orvel api not configured","time":"[-0-9T:]{19}Z","message":"could not get a clusters information. exit"\}
$)re"));
}

}  // namespace
