#include "app/internal/platform/dns/cares_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_map>

#include "app/internal/base/ascii.h"
#include "app/internal/base/callback_guard.h"
#include "app/internal/base/errno_text.h"
#include "app/internal/platform/dns/dns_search.h"
#include "app/internal/platform/dns/hosts_file.h"

namespace vindle {

struct CaresResolver::Pending {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Ipv4Address> addresses;
  // What our code threw while taking the answer in.
  CallbackGuard thrown;
};

// The channel's sockets go through these functions, so that a failure can
// name the server that gave it and tell a refusing server ("server
// misbehaving") from an unreachable one ("connection refused"): c-ares 1.18
// reports both as ARES_ECONNREFUSED.
struct CaresResolver::Wire {
  struct Socket {
    bool udp = false;
    std::string peer;  // "addr:port" once connected
  };
  std::unordered_map<ares_socket_t, Socket> sockets;

  // Of the current lookup.
  std::string sent_to;    // server of the last query sent
  std::string read_from;  // server of the last answer or error read
  int bad_rcode = 0;      // an answer said SERVFAIL (2), REFUSED (5), ...

  // What our code threw inside one of the functions below: each then
  // fails as the system call would, and the lookup ends.
  CallbackGuard thrown;

  void Reset() {
    NextTry();
    thrown = CallbackGuard();
  }
  // Forgets what one query to one server left.
  void NextTry() {
    sent_to.clear();
    read_from.clear();
    bad_rcode = 0;
  }
  // The server a failure comes from, or "" when none was asked.
  const std::string& Server() const {
    return read_from.empty() ? sent_to : read_from;
  }

  static ares_socket_t Open(int domain, int type, int protocol, void* arg) {
    int fd = socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return ARES_SOCKET_BAD;
    if (type == SOCK_STREAM) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    auto* wire = static_cast<Wire*>(arg);
    const bool kept = wire->thrown.Run(false, [&] {
      wire->sockets[fd].udp = (type == SOCK_DGRAM);
      return true;
    });
    if (!kept) {
      close(fd);
      errno = ENOMEM;
      return ARES_SOCKET_BAD;
    }
    return fd;
  }

  static int Close(ares_socket_t fd, void* arg) {
    auto* wire = static_cast<Wire*>(arg);
    wire->thrown.Run([&] { wire->sockets.erase(fd); });
    return close(fd);
  }

  static int Connect(ares_socket_t fd, const sockaddr* addr, socklen_t len,
                     void* arg) {
    auto* wire = static_cast<Wire*>(arg);
    const bool kept = wire->thrown.Run(false, [&] {
      wire->sockets[fd].peer = FormatPeer(addr);
      return true;
    });
    if (!kept) {
      errno = ENOMEM;
      return -1;
    }
    return connect(fd, addr, len);
  }

  static ares_ssize_t Receive(ares_socket_t fd, void* buf, size_t size,
                              int flags, sockaddr* from, socklen_t* from_len,
                              void* arg) {
    ares_ssize_t n = recvfrom(fd, buf, size, flags, from, from_len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return n;
    }
    int saved = errno;
    auto* wire = static_cast<Wire*>(arg);
    const bool kept = wire->thrown.Run(false, [&] {
      const Socket& socket = wire->sockets[fd];
      wire->read_from = socket.peer;
      // A UDP read is one whole message: the rcode is the low nibble of
      // byte 3.
      if (n >= 4 && socket.udp) {
        int rcode = static_cast<const unsigned char*>(buf)[3] & 0x0F;
        if (rcode != 0 && rcode != 3) wire->bad_rcode = rcode;  // 3: NXDOMAIN
      }
      return true;
    });
    if (!kept) {  // what was read is dropped
      errno = ENOMEM;
      return -1;
    }
    errno = saved;
    return n;
  }

  static ares_ssize_t Send(ares_socket_t fd, const iovec* iov, int iovcnt,
                           void* arg) {
    auto* wire = static_cast<Wire*>(arg);
    const bool kept = wire->thrown.Run(false, [&] {
      wire->sent_to = wire->sockets[fd].peer;
      return true;
    });
    if (!kept) {
      errno = ENOMEM;
      return -1;
    }
    return writev(fd, iov, iovcnt);
  }

  static std::string FormatPeer(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN];
    if (addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
      if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return "";
      return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
      if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return "";
      std::string out = "[";
      out += text;
      out += "]:";
      out += std::to_string(ntohs(in6->sin6_port));
      return out;
    }
    return "";
  }
};

namespace {

const ares_socket_functions kSocketFunctions = {
    CaresResolver::Wire::Open,    CaresResolver::Wire::Close,
    CaresResolver::Wire::Connect, CaresResolver::Wire::Receive,
    CaresResolver::Wire::Send,
};

struct HostentDeleter {
  void operator()(hostent* h) const { ares_free_hostent(h); }
};

// The answer callback ends the lookup, also when taking the answer in
// throws.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* answer,
              int length) {
  auto* p = static_cast<CaresResolver::Pending*>(arg);
  p->done = true;
  p->status = status;
  if (status != ARES_SUCCESS) return;
  // Every A record of the answer (after its CNAMEs), however many the
  // message holds.
  hostent* parsed = nullptr;
  p->status = ares_parse_a_reply(answer, length, &parsed, nullptr, nullptr);
  const std::unique_ptr<hostent, HostentDeleter> host(parsed);
  if (p->status != ARES_SUCCESS || host == nullptr ||
      host->h_addrtype != AF_INET || host->h_length != 4) {
    return;
  }
  p->thrown.Run([&] {
    for (char** a = host->h_addr_list; *a != nullptr; ++a) {
      Ipv4Address address;
      std::memcpy(address.data(), *a, 4);
      p->addresses.push_back(address);
    }
  });
}

// "lookup <host>[ on <server>]: <reason>", built at its exact size: the
// host may be as long as a server entry.
Error LookupError(std::string_view host, std::string_view server,
                  std::string_view reason,
                  Error::Kind kind = Error::Kind::kNameResolution) {
  constexpr std::string_view kLookup = "lookup ", kOn = " on ", kColon = ": ";
  std::string text;
  text.reserve(kLookup.size() + host.size() +
               (server.empty() ? 0 : kOn.size() + server.size()) +
               kColon.size() + reason.size());
  text.append(kLookup).append(host);
  if (!server.empty()) text.append(kOn).append(server);
  text.append(kColon).append(reason);
  return Error(std::move(text), kind);
}

std::string Reason(int status, bool bad_rcode) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
    case ARES_ENONAME:
    case ARES_SUCCESS:  // an answer without IPv4 addresses
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return bad_rcode ? "server misbehaving" : "connection refused";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
      return "server misbehaving";
    default: {
      return AsciiLower(ares_strerror(status));
    }
  }
}

// Milliseconds until `deadline`, rounded up: 0 only once it has passed.
int MillisLeft(const Deadline& deadline) {
  Clock::duration left = deadline.Remaining();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return static_cast<int>(std::min<long long>(ms.count(), 1 << 30));
}

}  // namespace

CaresResolver::CaresResolver(const CaresResolverOptions& options)
    : conf_(ReadSystemResolvConf()),
      hosts_from_environment_(options.hosts_from_environment),
      wire_(std::make_unique<Wire>()) {
  if (!options.servers.empty()) {
    conf_.servers.clear();
    std::string_view list = options.servers;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      conf_.servers.emplace_back(list.substr(0, comma));
      list.remove_prefix(comma == std::string_view::npos ? list.size()
                                                         : comma + 1);
    }
  }
  if (conf_.rotate) next_offset_ = std::random_device()();
  static const int library_status = ares_library_init(ARES_LIB_INIT_ALL);
  if (library_status != ARES_SUCCESS) {
    init_failure_ = Reason(library_status, false);
    return;
  }
  ares_options opts;
  std::memset(&opts, 0, sizeof opts);
  // Keep the sockets open between lookups (c-ares 1.18 closes them whenever
  // no query is pending): no socket set-up per lookup. They close with the
  // channel.
  opts.flags = ARES_FLAG_STAYOPEN;
  // One query goes to one server once: the waits, the servers' order and
  // the attempts are ours (resolv_conf.h), and so is the search list
  // (dns_search.h). c-ares' own time-out only backs ours up.
  opts.tries = 1;
  opts.timeout = 60 * 1000;
  opts.ndots = 1;
  opts.ndomains = 0;
  int mask = ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS |
             ARES_OPT_NDOTS | ARES_OPT_DOMAINS | ARES_OPT_NOROTATE;
  std::string lookups = options.lookups;
  if (!lookups.empty()) {
    opts.lookups = lookups.data();
    mask |= ARES_OPT_LOOKUPS;
  }
  ares_channel channel = nullptr;
  int status = ares_init_options(&channel, &opts, mask);
  if (status != ARES_SUCCESS) {
    init_failure_ = Reason(status, false);
    return;
  }
  // The order of the sources as c-ares read it (nsswitch.conf, or ours).
  ares_options saved;
  int saved_mask = 0;
  if (ares_save_options(channel, &saved, &saved_mask) == ARES_SUCCESS) {
    if (saved.lookups != nullptr) lookups_ = saved.lookups;
    ares_destroy_options(&saved);
  }
  if (lookups_.empty()) lookups_ = "fb";
  ares_set_socket_functions(channel, &kSocketFunctions, wire_.get());
  channel_ = channel;
}

CaresResolver::~CaresResolver() {
  // Calls back whatever is still owed, then closes the sockets through wire_.
  if (channel_ != nullptr) ares_destroy(channel_);
}

Result<std::vector<Ipv4Address>> CaresResolver::LookupIpv4(
    std::string_view host, const Deadline& deadline) {
  if (std::optional<Ipv4Address> literal = ParseIpv4Literal(host)) {
    return std::vector<Ipv4Address>{*literal};
  }
  if (host.empty()) return LookupError(host, "", "no such host");
  if (deadline.Passed()) {
    return LookupError(host, "", "i/o timeout", Error::Kind::kDeadline);
  }
  const bool domain_name = IsDomainName(host);
  if (channel_ == nullptr) {
    return LookupError(host, "", domain_name ? init_failure_ : "no such host");
  }
  wire_->Reset();

  // The sources in order: a hosts file miss goes on to the next source; a
  // DNS answer ends the lookup unless it holds no address (no such name, or
  // none of type A); when every source missed, the last one's failure
  // stands. A name DNS may not be asked about passes over DNS and fails as
  // no such host when the hosts file lacks it.
  Try missed;
  missed.outcome = DnsOutcome::kNoSuchName;
  missed.status = ARES_ENOTFOUND;
  for (char source : lookups_) {
    if (source == 'f') {
      const char* path = nullptr;
      if (hosts_from_environment_) path = getenv("CARES_HOSTS");
      std::optional<std::string> text =
          ReadHostsFile(path != nullptr ? path : "/etc/hosts");
      if (!text.has_value()) continue;
      std::vector<Ipv4Address> found = HostsFileIpv4(*text, host);
      if (!found.empty()) return found;
    } else if (source == 'b' && domain_name) {
      std::vector<Try> asked;
      std::optional<Error> cut;
      const size_t standing =
          DnsSearch(conf_, host, [&](const std::string& name) {
            Try t = AskServers(name, host, deadline, &cut);
            // A lookup cut off by the deadline ends here.
            if (cut.has_value()) return DnsOutcome::kUnreachable;
            const DnsOutcome outcome = t.outcome;
            asked.push_back(std::move(t));
            return outcome;
          });
      if (cut.has_value()) return *cut;
      if (standing >= asked.size()) continue;
      Try& t = asked[standing];
      if (t.outcome != DnsOutcome::kNoSuchName &&
          t.outcome != DnsOutcome::kNoData) {
        return Answer(host, t);
      }
      missed = std::move(t);
    }
  }
  return Answer(host, missed);
}

CaresResolver::Try CaresResolver::AskServers(const std::string& name,
                                             std::string_view host,
                                             const Deadline& deadline,
                                             std::optional<Error>* cut) {
  const int count = static_cast<int>(conf_.servers.size());
  // With "rotate", each query starts one server further on.
  const int offset =
      conf_.rotate && count > 1 ? static_cast<int>(next_offset_++ % count) : 0;
  // What stands when no server gave an answer: a server failure over a
  // time-out over an unreachable server.
  Try servfail, failure, timeout, unreachable;
  unreachable.outcome = DnsOutcome::kUnreachable;
  unreachable.status = ARES_ECONNREFUSED;
  for (int attempt = 0; attempt < conf_.attempts; ++attempt) {
    for (int shift = 0; shift < count; ++shift) {
      const int index = (shift + offset) % count;
      if (!UseServer(index)) continue;
      wire_->NextTry();
      auto pending = std::make_unique<Pending>();
      ares_query(channel_, name.c_str(), ns_c_in, ns_t_a, OnAnswer,
                 pending.get());
      const Deadline wait(deadline.clock(), ServerWait(conf_, index));
      *cut = Wait(pending, host, deadline, &wait);
      if (cut->has_value()) return Try();
      Try t;
      t.status = pending->status;
      t.rcode = wire_->bad_rcode;
      t.server = wire_->Server();
      t.addresses = std::move(pending->addresses);
      switch (t.status) {
        case ARES_SUCCESS:
          t.outcome =
              t.addresses.empty() ? DnsOutcome::kNoData : DnsOutcome::kAnswered;
          return t;
        case ARES_ENODATA:
          t.outcome = DnsOutcome::kNoData;
          return t;
        case ARES_ENOTFOUND:
          t.outcome = DnsOutcome::kNoSuchName;
          return t;
        case ARES_ETIMEOUT:
          t.outcome = DnsOutcome::kFailed;
          timeout = std::move(t);
          continue;
        case ARES_ESERVFAIL:
        case ARES_EREFUSED:
        case ARES_ENOTIMP:
        case ARES_ECONNREFUSED:
          if (t.status == ARES_ECONNREFUSED && t.rcode == 0) {
            t.outcome = DnsOutcome::kUnreachable;
            unreachable = std::move(t);
          } else if (t.status == ARES_ESERVFAIL || t.rcode == 2) {
            t.outcome = DnsOutcome::kServerFailure;
            servfail = std::move(t);
          } else {
            t.outcome = DnsOutcome::kFailed;
            failure = std::move(t);
          }
          continue;  // the next server
        default:     // an answer that ends the query: FORMERR, say
          t.outcome = DnsOutcome::kFailed;
          return t;
      }
    }
  }
  if (servfail.status != ARES_SUCCESS) return servfail;
  if (failure.status != ARES_SUCCESS) return failure;
  if (timeout.status != ARES_SUCCESS) return timeout;
  return unreachable;
}

bool CaresResolver::UseServer(int index) {
  if (index == server_in_use_) return true;
  if (ares_set_servers_ports_csv(channel_, conf_.servers[index].c_str()) !=
      ARES_SUCCESS) {
    return false;
  }
  server_in_use_ = index;
  return true;
}

std::optional<Error> CaresResolver::Wait(std::unique_ptr<Pending>& pending,
                                         std::string_view host,
                                         const Deadline& deadline,
                                         const Deadline* server_wait) {
  Pending* p = pending.get();
  auto threw = [&] { return p->thrown.caught() || wire_->thrown.caught(); };
  pollfd fds[ARES_GETSOCK_MAXNUM];
  while (!p->done && !threw()) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n].fd = socks[i];
      fds[n].events = events;
      fds[n].revents = 0;
      ++n;
    }

    int wait_ms = MillisLeft(deadline);
    if (wait_ms == 0) {
      // Cut off at the deadline.
      std::string server = wire_->sent_to;
      CancelLookup(pending);
      return LookupError(host, server, "i/o timeout", Error::Kind::kDeadline);
    }
    if (server_wait != nullptr) {
      const int server_ms = MillisLeft(*server_wait);
      if (server_ms == 0) {
        // The server had its time: the query times out.
        CancelLookup(pending);
        if (pending == nullptr) pending = std::make_unique<Pending>();
        pending->done = true;
        pending->status = ARES_ETIMEOUT;
        pending->addresses.clear();
        return std::nullopt;
      }
      wait_ms = std::min(wait_ms, server_ms);
    }
    timeval tv;
    if (ares_timeout(channel_, nullptr, &tv) != nullptr) {
      long long ares_ms = tv.tv_sec * 1000LL + (tv.tv_usec + 999) / 1000;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, ares_ms));
    }

    int ready = poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::string reason = ErrnoText(errno);
      std::string server = wire_->Server();
      CancelLookup(pending);
      return LookupError(host, server, reason);
    }
    if (ready == 0) {
      // c-ares' own time-outs.
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n && !p->done && !threw(); ++i) {
      if (fds[i].revents == 0) continue;
      bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool writable = fds[i].revents & POLLOUT;
      ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  if (threw()) {
    // Our code threw inside a callback: the lookup ends now, and what was
    // thrown goes on from here.
    if (!p->done) CancelLookup(pending);
    p->thrown.RethrowIfCaught();
    wire_->thrown.RethrowIfCaught();
  }
  return std::nullopt;
}

void CaresResolver::CancelLookup(std::unique_ptr<Pending>& pending) {
  ares_cancel(channel_);
  if (!pending->done) {
    orphans_.push_back(std::move(pending));
    return;
  }
  ares_addr_port_node* servers = nullptr;
  if (ares_get_servers_ports(channel_, &servers) == ARES_SUCCESS) {
    ares_set_servers_ports(channel_, servers);
    ares_free_data(servers);
  }
}

Result<std::vector<Ipv4Address>> CaresResolver::Answer(std::string_view host,
                                                       Try& done) {
  if (done.outcome == DnsOutcome::kAnswered) return std::move(done.addresses);
  return LookupError(host, done.server, Reason(done.status, done.rcode != 0));
}

}  // namespace vindle
