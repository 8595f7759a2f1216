/*
 * Implements the test helpers. MakeCerts runs the openssl command line through std::system to
 * build a CA and leaf certificates in a temporary directory, and TestCerts builds them once, on
 * first use. TestServer writes its JSON script to a fresh directory, forks the Python server with
 * stdout on a pipe, and reads the first line the server prints as its port. Requests rereads the
 * server's log file, and the destructor stops the child and deletes the directory.
 */
#include "app/internal/platform/testing/test_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vindle::test {
namespace {

const char kServer[] =
    VINDLE_SOURCE_DIR "/app/internal/platform/testing/test_server.py";

// Output is discarded. A failing command fails the current test but setup continues, so later
// files may be missing.
void Run(const std::string& cmd) {
  const std::string quiet = cmd + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    ADD_FAILURE() << "failed: " << cmd;
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Every key is a P-256 EC key without a passphrase. The CA is self-signed with CA and
// certificate-signing usage. Each leaf gets a key and a CSR, then the CA signs it with the leaf's
// own extension file and validity.
Certs MakeCerts() {
  Certs c;
  c.dir = MakeTempDir();
  const std::string d = c.dir + "/";
  c.ca = d + "ca.pem";
  const std::string newkey =
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  Run(newkey + "-x509 -keyout " + d + "ca.key -out " + c.ca +
      " -days 2 -subj /CN=vindle-test-ca"
      " -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  const std::string good_names =
      "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n";
  struct Leaf {
    const char* name;
    std::string ext;
    const char* days;
  };
  // The expired leaf is given -1 days, and wrongname carries only other.example.
  for (const Leaf& leaf :
       {Leaf{"good", good_names, "2"}, Leaf{"expired", good_names, "-1"},
        Leaf{"wrongname", "subjectAltName=DNS:other.example\n", "2"}}) {
    const std::string base = d + leaf.name;
    WriteFile(base + ".ext", leaf.ext);
    Run(newkey + "-keyout " + base + ".key -out " + base +
        ".csr -subj /CN=" + leaf.name);
    Run("openssl x509 -req -in " + base + ".csr -CA " + c.ca + " -CAkey " + d +
        "ca.key -CAcreateserial -out " + base + ".pem -days " + leaf.days +
        " -extfile " + base + ".ext");
  }
  // Self-signed for the good names, so it is not issued by the CA.
  Run(newkey + "-x509 -keyout " + d + "untrusted.key -out " + d +
      "untrusted.pem -days 2 -subj /CN=localhost -addext " +
      "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2");
  return c;
}

}  // namespace

std::string MakeTempDir() {
  // mkdtemp replaces the six X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/vindle-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return "/tmp";
  }
  return dir;
}

std::string Certs::Pem(const std::string& name) const {
  return dir + "/" + name + ".pem";
}
std::string Certs::Key(const std::string& name) const {
  return dir + "/" + name + ".key";
}

const Certs& TestCerts() {
  // Removed again when the test binary ends.
  struct Holder {
    Certs certs = MakeCerts();
    // Runs at static destruction, when the program exits normally.
    ~Holder() { std::system(("rm -rf " + certs.dir).c_str()); }
  };
  // Built on the first call only; later calls return the same Certs.
  static const Holder holder;
  return holder.certs;
}

std::vector<std::string> RecordedRequest::Values(
    const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    // The name comparison ignores case, and repeated headers keep their log order.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

std::vector<std::string> RecordedRequest::Names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

TestServer::TestServer(const std::string& script)
    : TestServer(script, Options{}) {}

TestServer::TestServer(const std::string& script, Options options)
    : bind_(options.bind), dir_(MakeTempDir()) {
  WriteFile(dir_ + "/script.json", script);
  std::vector<std::string> args = {
      "python3", "-S",          kServer,  "--script", dir_ + "/script.json",
      "--log",   dir_ + "/log", "--bind", bind_};
  if (!options.cert.empty()) {
    // Certificates are made only when a TLS server is requested.
    const Certs& c = TestCerts();
    args.insert(args.end(),
                {"--cert", c.Pem(options.cert), "--key", c.Key(options.cert)});
  }
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The child's stdout becomes the pipe's write end. Both original ends are then closed.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The system interpreter, without site packages: quicker to start.
    execv("/usr/bin/python3", argv.data());
    execvp("python3", argv.data());
    // Reached only if both exec calls fail. _exit keeps the child from going on into the parent's
    // test code, and the parent then reads an empty line.
    _exit(127);
  }
  // The parent must close its copy of the write end, or read would never see end of file when the
  // child exits.
  close(out[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  close(out[0]);
  // An empty or non-numeric line makes atoi return 0, which counts as a failed start.
  port_ = std::atoi(line.c_str());
  if (port_ == 0) ADD_FAILURE() << "the test server did not start";
}

TestServer::~TestServer() {
  // pid_ stays -1 when pipe failed, so no process is signalled. waitpid reaps the child after
  // SIGTERM.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::system(("rm -rf " + dir_).c_str());
}

std::string TestServer::HostPort() const {
  return bind_ + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(dir_ + "/log");
  std::string line;
  while (std::getline(in, line)) {
    // A line "REQUEST <method> <target> <connection> <version>" opens a request. Each following "H
    // <name>\t<value>" line adds a header to the latest request, and header lines before any
    // request are dropped.
    if (line.rfind("REQUEST ", 0) == 0) {
      RecordedRequest r;
      std::istringstream fields(line.substr(8));
      fields >> r.method >> r.target >> r.connection >> r.version;
      out.push_back(r);
    } else if (line.rfind("H ", 0) == 0 && !out.empty()) {
      const size_t tab = line.find('\t');
      out.back().headers.emplace_back(line.substr(2, tab - 2),
                                      line.substr(tab + 1));
    }
  }
  return out;
}

int RefusedPort() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // bound, never listened: nobody takes the port now
  return ntohs(addr.sin_port);
}

}  // namespace vindle::test
