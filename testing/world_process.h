// Processes of the test world's command line (world/cli.py beside this
// file): the scripted HTTPS server, the DNS servers and the rest, each run as
// `python3 -S world/cli.py <command> <arguments>`. See world/cli.py for the
// commands and README.md for the facilities.

#ifndef VINDLE_TESTING_WORLD_PROCESS_H_
#define VINDLE_TESTING_WORLD_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vindle::test {

// The path of world/cli.py.
std::string CliPath();

// A running command of the world. Ends it (SIGTERM, then waits for it) when
// destroyed.
class WorldProcess {
 public:
  // Starts `cli.py args...` and, when `wait_for_line`, waits until it prints
  // its first line (a server's port, or "ready"). Standard error goes to a
  // temporary file whose text is part of any failure. On failure returns
  // nullptr and sets `*error`.
  static std::unique_ptr<WorldProcess> Start(
      const std::vector<std::string>& args, bool wait_for_line,
      std::string* error);

  ~WorldProcess();
  WorldProcess(const WorldProcess&) = delete;
  WorldProcess& operator=(const WorldProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& first_line() const { return first_line_; }
  // False once the process has ended (it is then reaped).
  bool Running();
  // What it wrote on standard error so far.
  std::string Stderr() const;

 private:
  WorldProcess() = default;
  pid_t pid_ = -1;
  std::string first_line_, stderr_path_;
};

// Runs `cli.py args...` to its end. Returns "" on success, else what went
// wrong with its standard output and error.
std::string RunCli(const std::vector<std::string>& args);

// Runs `args` (argv[0] searched in PATH, then /usr/sbin and /sbin) to its
// end. Returns "" on success, else what went wrong with its output.
std::string RunCommand(const std::vector<std::string>& args);

// Writes `text` to a new file under /tmp and returns its path ("" when that
// fails). The file is removed at process exit.
std::string WriteTempFile(const std::string& text);

// Makes a fresh directory under /tmp and returns its path ("" when that
// fails). It is not removed.
std::string MakeTempDirectory();

}  // namespace vindle::test

#endif  // VINDLE_TESTING_WORLD_PROCESS_H_
