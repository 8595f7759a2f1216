/*
 * Starts the test world's command line and other programs as child processes. Spawn forks and
 * execs with standard input on /dev/null. RunCommand waits for the child and, on failure, returns
 * its combined output. WorldProcess::Start leaves the child running, reads a first line from its
 * standard output through a pipe, and sends its standard error to a temporary file. Every file
 * WriteTempFile makes goes into one process-wide list, which is unlinked at exit.
 */
#include "testing/world_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace vindle::test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Join(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

struct TempFiles {
  std::vector<std::string> paths;
  ~TempFiles() {
    for (const std::string& p : paths) unlink(p.c_str());
  }
};

TempFiles& Temps() {
  // The list is made on first use and deleted only by the atexit handler, which runs ~TempFiles;
  // the immediately called lambda registers that handler once, on the first call.
  static TempFiles* temps = new TempFiles;
  static bool registered = [] {
    atexit([] { delete temps; });
    return true;
  }();
  (void)registered;
  return *temps;
}

// Forks and runs `args`, standard input from /dev/null, standard output to
// `out_fd` and standard error to `err_fd` (each when >= 0). Returns the
// child's pid, or -1. The world's Python runs without site packages: quicker
// to start.
pid_t Spawn(const std::vector<std::string>& args, int out_fd, int err_fd) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.data()));
  argv.push_back(nullptr);
  // Made before fork: the child of a threaded process should not allocate.
  const std::string elsewhere[] = {"/usr/sbin/" + args[0], "/sbin/" + args[0]};
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  if (err_fd >= 0) dup2(err_fd, 2);
  // Signals blocked or ignored by the test reach the child as they are.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored disposition survives exec, so without this a child of a test that ignores SIGTERM
  // would outlive the destructor's kill and leave Wait blocked.
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  execvp(argv[0], argv.data());
  // This is reached only when execvp failed; each sbin path is tried in turn, and exit 127 reports
  // to the parent that nothing ran.
  for (const std::string& path : elsewhere) execv(path.c_str(), argv.data());
  _exit(127);
}

std::vector<std::string> CliArgs(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/usr/bin/python3", "-S", CliPath()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string CliPath() { return VINDLE_WORLD_DIR "/cli.py"; }

std::string WriteTempFile(const std::string& text) {
  char path[] = "/tmp/vindle-world-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  fchmod(fd, 0644);
  close(fd);
  Temps().paths.push_back(path);
  return path;
}

std::string MakeTempDirectory() {
  char tmpl[] = "/tmp/vindle-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir == nullptr ? "" : dir;
}

std::string RunCommand(const std::vector<std::string>& args) {
  // One file takes both standard output and error, and O_APPEND keeps the two streams from writing
  // over each other.
  const std::string log = WriteTempFile("");
  const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const pid_t pid = Spawn(args, fd, fd);
  if (fd >= 0) close(fd);
  if (pid < 0) return "fork: " + std::string(std::strerror(errno));
  const int status = Wait(pid);
  // Only a normal exit with status 0 counts as success; for anything else, such as a signal or 127
  // from a failed exec, the message gives the raw wait status.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return Join(args) + ": failed with status " + std::to_string(status) + ": " +
         ReadFile(log);
}

std::string RunCli(const std::vector<std::string>& args) {
  return RunCommand(CliArgs(args));
}

std::unique_ptr<WorldProcess> WorldProcess::Start(
    const std::vector<std::string>& args, bool wait_for_line,
    std::string* error) {
  std::unique_ptr<WorldProcess> p(new WorldProcess);
  p->stderr_path_ = WriteTempFile("");
  // The child gets its own copy through dup2, which clears O_CLOEXEC, so the parent's descriptor
  // never leaks into other children.
  const int err_fd =
      open(p->stderr_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe: " + std::string(std::strerror(errno));
    if (err_fd >= 0) close(err_fd);
    return nullptr;
  }
  p->pid_ = Spawn(CliArgs(args), out[1], err_fd);
  // The parent's write end must be closed; otherwise a child that died before printing would never
  // make read return end of file.
  close(out[1]);
  if (err_fd >= 0) close(err_fd);
  if (p->pid_ < 0) {
    close(out[0]);
    *error = "fork: " + std::string(std::strerror(errno));
    return nullptr;
  }
  if (wait_for_line) {
    char ch;
    ssize_t n;
    while ((n = read(out[0], &ch, 1)) == 1 && ch != '\n') {
      p->first_line_.push_back(ch);
    }
    // n is 0 at end of file or -1 on error; returning destroys p, whose destructor kills and reaps
    // the child.
    if (n != 1) {
      close(out[0]);
      *error = Join(args) + ": ended before it was ready: " + p->Stderr();
      return nullptr;
    }
  }
  close(out[0]);
  return p;
}

bool WorldProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaping the child sets pid_ to -1, so the destructor never signals a pid that may since have
  // been reused.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string WorldProcess::Stderr() const { return ReadFile(stderr_path_); }

WorldProcess::~WorldProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    Wait(pid_);
  }
}

}  // namespace vindle::test
