#include "app/internal/platform/dns_sandbox.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vindle::sandbox {
namespace {

// Reads errno at call time, so it must be called before anything else that could change it.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Runs argv[0] (searched in PATH, then /usr/sbin and /sbin) with the other
// arguments, standard output and error going to `log_fd` when it is >= 0.
// Returns the child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& args, int log_fd) {
  // The pointers refer into the buffers of args; the forked child has its own copy of that memory,
  // so they stay valid through exec.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.data()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  // In the parent this returns the child's pid, or -1 when fork fails; everything below runs only
  // in the child.
  if (pid != 0) return pid;
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  if (log_fd >= 0) {
    dup2(log_fd, 1);
    dup2(log_fd, 2);
  }
  execvp(argv[0], argv.data());
  // Each exec returns only on failure, so the next directory is tried in turn.
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    std::string path = dir + args[0];
    execv(path.c_str(), argv.data());
  }
  // _exit rather than exit, so the child does not run the atexit handlers inherited from the
  // parent, among them the one that deletes the temporary files.
  _exit(127);
}

Status RunCommand(const std::vector<std::string>& args) {
  pid_t pid = Spawn(args, -1);
  if (pid < 0) return Error(Errno("fork"));
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal, or one exiting non-zero (127 when nothing could be run), is an
  // error; the message carries the raw wait status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    return Error(line + ": failed with status " + std::to_string(status));
  }
  return Status();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when something is bound to UDP address:port in this network
// namespace. Looking is safer than binding a probe socket, which could keep
// the server from binding.
bool UdpBound(const std::string& address, int port) {
  in_addr a;
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  char key[32];
  // Builds the key as /proc/net/udp writes local addresses: the in_addr word as eight hex digits
  // and the port as four, so port 53 is "0035".
  snprintf(key, sizeof key, "%08X:%04X", a.s_addr, port);
  // A plain substring search over the whole table.
  return ReadFile("/proc/net/udp").find(key) != std::string::npos;
}

struct TempFiles {
  std::vector<std::string> paths;
  ~TempFiles() {
    for (const std::string& p : paths) unlink(p.c_str());
  }
};

TempFiles& Temps() {
  // Never destroyed by static destruction. The atexit handler deletes it, and its destructor
  // unlinks each recorded path.
  static TempFiles* temps = new TempFiles;
  // The static initializer runs once, so the handler is registered once however often Temps is
  // called.
  static bool registered = [] {
    atexit([] { delete temps; });
    return true;
  }();
  (void)registered;
  return *temps;
}

}  // namespace

Status EnterPrivateNetwork() {
  // The new namespaces apply to the calling process and to children it forks afterwards, such as
  // dnsmasq and the ip commands.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0) {
    return Error(
        Errno("unshare(CLONE_NEWNET|CLONE_NEWNS|CLONE_NEWUTS), root needed"));
  }
  // A host name without a domain: resolvers derive a search domain from it.
  static const char kHostName[] = "sandbox";
  // Changes the name only in the new UTS namespace; sizeof minus 1 leaves out the NUL.
  if (sethostname(kHostName, sizeof kHostName - 1) != 0) {
    return Error(Errno("sethostname"));
  }
  // Without this a bind mount could show up in the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Error(Errno("mount --make-rprivate /"));
  }
  // Loopback starts down in a new network namespace; ip is found through Spawn's PATH search and
  // its sbin fallbacks.
  if (Status s = RunCommand({"ip", "link", "set", "lo", "up"}); !s.ok()) {
    return s;
  }
  return RunCommand({"ip", "addr", "add", "127.0.0.53/8", "dev", "lo"});
}

Status BindMount(const std::string& source, const std::string& target) {
  // The target must already exist. With mounts made private, this mount stays inside the new mount
  // namespace.
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Error(Errno("bind mount " + source + " on " + target));
  }
  return Status();
}

std::string WriteTempFile(const std::string& text) {
  // mkstemp replaces the Xs in place, so path holds the file's name afterwards.
  char path[] = "/tmp/vindle-sandbox-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  size_t done = 0;
  // Continues short writes from where they stopped.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file readable only by its owner; 0644 lets any user read it.
  fchmod(fd, 0644);
  close(fd);
  // Recorded so the file is unlinked at exit.
  Temps().paths.push_back(path);
  return path;
}

Result<std::unique_ptr<Dnsmasq>> Dnsmasq::Start(const std::string& address,
                                                const std::string& hosts_file) {
  // The log is a temporary file too, so it is removed at exit and can be read back into error
  // messages.
  std::string log_path = WriteTempFile("");
  // O_CLOEXEC keeps this descriptor out of the exec'd program. dup2 in the child makes fresh
  // descriptors 1 and 2 without that flag, so dnsmasq's output still reaches the log.
  int log_fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // --keep-in-foreground makes pid the server itself, so the destructor can signal and reap it.
  // --conf-file=/dev/null, --no-resolv and --no-hosts keep dnsmasq from reading the machine's own
  // files, so its answers come from hosts_file. --local=/test/ keeps names under test from being
  // forwarded.
  pid_t pid = Spawn(
      {
          "dnsmasq",
          "--keep-in-foreground",
          "--conf-file=/dev/null",
          "--no-resolv",
          "--no-poll",
          "--no-hosts",
          "--addn-hosts=" + hosts_file,
          "--local=/test/",
          "--listen-address=" + address,
          "--bind-interfaces",
          "--port=53",
          "--user=root",
          "--pid-file=",
          "--log-facility=" + log_path,
      },
      log_fd);
  // The child has its own copies, so the parent's descriptor is no longer needed.
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) return Error(Errno("fork"));
  // Owned from here on, so each early return below sends SIGTERM through the destructor and reaps
  // the child.
  auto server = std::unique_ptr<Dnsmasq>(new Dnsmasq(pid));

  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms until the socket shows in /proc/net/udp, dnsmasq exits, or 10 seconds pass.
  while (!UdpBound(address, 53)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Already reaped by waitpid, so the destructor must not signal or wait on this pid again.
      server->pid_ = -1;
      return Error("dnsmasq exited: " + ReadFile(log_path));
    }
    if (std::chrono::steady_clock::now() > give_up) {
      return Error("dnsmasq did not start: " + ReadFile(log_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return server;
}

Dnsmasq::~Dnsmasq() {
  // Skips a process that was already reaped.
  if (pid_ <= 0) return;
  // Then waits, retrying on EINTR, so no zombie is left behind.
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<std::unique_ptr<SilentDnsServer>> SilentDnsServer::Start(
    const std::string& address) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return Error("bad address " + address);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(Errno("socket"));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is captured before close, which may overwrite it.
    std::string e = Errno("bind " + address + ":53");
    close(fd);
    return Error(e);
  }
  // Owns fd and closes it in the destructor; nothing in this file reads from or writes to the
  // socket.
  return std::unique_ptr<SilentDnsServer>(new SilentDnsServer(fd));
}

SilentDnsServer::~SilentDnsServer() { close(fd_); }

}  // namespace vindle::sandbox
