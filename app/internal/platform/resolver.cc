/*
 * Resolves host names to IPv4 addresses with c-ares, one channel per CaresResolver, run
 * synchronously. LookupIpv4 first screens the host: an IPv4 literal, the empty host, a past
 * deadline, a malformed name or a failed setup. Only then does it start one ares_gethostbyname
 * query and loop over ares_getsock, poll and ares_process_fd until OnHost marks the query's
 * Pending done or the deadline passes. Pending is shared by the loop and the callback and also
 * records the last DNS server seen, so failures read "lookup HOST on ADDR:PORT: REASON". Reason
 * maps c-ares status codes to short lowercase reasons.
 */
#include "app/internal/platform/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace vindle {

// One lookup's result, filled by OnHost through the void* argument. It lives on the heap so that a
// lookup cut off before its callback ran can hand it to orphans_, keeping valid the pointer c-ares
// still holds.
struct CaresResolver::Pending {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Ipv4Address> addresses;
  // The DNS server whose socket was last read from or waited on.
  std::string server;
};

namespace {

using Clock = std::chrono::steady_clock;

// Marks the lookup done whatever the status, then copies each four-byte address from the
// null-terminated h_addr_list. A non-IPv4 answer leaves addresses empty, which LookupIpv4 reports
// as "no such host" even on ARES_SUCCESS.
void OnHost(void* arg, int status, int /*timeouts*/, struct hostent* host) {
  auto* p = static_cast<CaresResolver::Pending*>(arg);
  p->done = true;
  p->status = status;
  if (status != ARES_SUCCESS || host == nullptr) return;
  if (host->h_addrtype != AF_INET || host->h_length != 4) return;
  for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a) {
    Ipv4Address address;
    std::memcpy(address.data(), *a, 4);
    p->addresses.push_back(address);
  }
}

// "addr:port" of the server at the other end of `fd`, or "".
std::string PeerOf(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN];
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return "";
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return "";
    // IPv6 peers are bracketed so the port stays separable, as in "[::1]:53".
    return "[" + std::string(text) +
           "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

// Letters, digits, "-" and "_" in dot-separated labels of 1 to 63 bytes, at
// most 253 bytes without a final dot. Keeps anything that c-ares would read
// differently (backslash escapes, blanks, control bytes) off the wire.
bool IsDomainName(std::string_view name) {
  // Only one final dot is dropped, so "ONE.test." is judged as "ONE.test", while "a.." keeps an
  // empty last label and fails below.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // An empty label, from a leading dot or two dots in a row, fails here.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      return false;
    }
    // Counts the bytes of the current label, so a 64th byte fails at once.
    if (++label > 63) return false;
  }
  return label > 0;
}

Error LookupError(const std::string& host, const std::string& server,
                  std::string_view reason,
                  Error::Kind kind = Error::Kind::kNameResolution) {
  std::string text = "lookup " + host;
  if (!server.empty()) text += " on " + server;
  text += ": ";
  text += reason;
  return Error(std::move(text), kind);
}

std::string Reason(int status) {
  // Groups c-ares codes into the few reasons that failure texts use. Only codes outside these
  // groups fall through to ares_strerror.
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
      return "connection refused";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
      return "server misbehaving";
    default: {
      std::string text = ares_strerror(status);
      for (char& c : text) c = static_cast<char>(std::tolower(c));
      return text;
    }
  }
}

// Milliseconds from now until `t`, rounded up, at least 0.
int MillisUntil(Clock::time_point now, Clock::time_point t) {
  // Rounding up keeps poll from waking just before `t` and spinning: 1500 µs gives 2 ms and 1 µs
  // gives 1 ms. The 2^30 ms cap keeps far deadlines inside int.
  if (t <= now) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now);
  auto ms = (us.count() + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

std::string FormatIpv4(const Ipv4Address& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
         std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::optional<Ipv4Address> ParseIpv4Literal(std::string_view text) {
  Ipv4Address out;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int value = 0;
    // Reads up to four digits so that a fourth digit is seen and rejected below. Four digits also
    // keep value under 10000.
    while (i < text.size() && i - start < 4 && text[i] >= '0' &&
           text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // A leading zero is allowed only for the single digit "0".
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  // Leftover text, such as ".5" or a trailing space, rejects the whole string.
  if (i != text.size()) return std::nullopt;
  return out;
}

CaresResolver::CaresResolver(const CaresResolverOptions& options) {
  // A function-local static, so it is initialised once per process and every later CaresResolver
  // reuses that first result, including a failure.
  static int library_status = [] {
    return ares_library_init(ARES_LIB_INIT_ALL);
  }();
  if (library_status != ARES_SUCCESS) {
    // A setup failure leaves channel_ null and is kept as the reason every later lookup reports.
    init_failure_ = Reason(library_status);
    return;
  }
  ares_options opts;
  std::memset(&opts, 0, sizeof opts);
  int mask = 0;
  std::string lookups = options.lookups;
  if (!lookups.empty()) {
    opts.lookups = lookups.data();
    mask |= ARES_OPT_LOOKUPS;
  }
  ares_channel channel = nullptr;
  int status = ares_init_options(&channel, &opts, mask);
  if (status != ARES_SUCCESS) {
    init_failure_ = Reason(status);
    return;
  }
  if (!options.servers.empty()) {
    status = ares_set_servers_ports_csv(channel, options.servers.c_str());
    if (status != ARES_SUCCESS) {
      ares_destroy(channel);
      init_failure_ = Reason(status);
      return;
    }
  }
  // Set only after every step has succeeded, so a non-null channel_ means a usable channel.
  channel_ = channel;
}

CaresResolver::~CaresResolver() {
  if (channel_ != nullptr) ares_destroy(channel_);  // calls what is owed
}

Result<std::vector<Ipv4Address>> CaresResolver::LookupIpv4(
    const std::string& host, Deadline deadline) {
  // The order matters. Literals and the empty host are answered before the deadline test, so they
  // still work after the deadline. The name check comes before the channel test, so a malformed
  // name reports "no such host" even when setup failed.
  if (std::optional<Ipv4Address> literal = ParseIpv4Literal(host)) {
    return std::vector<Ipv4Address>{*literal};
  }
  if (host.empty()) return LookupError(host, "", "no such host");
  if (Clock::now() >= deadline) {
    return LookupError(host, "", "i/o timeout", Error::Kind::kDeadline);
  }
  if (!IsDomainName(host)) return LookupError(host, "", "no such host");
  if (channel_ == nullptr) return LookupError(host, "", init_failure_);

  auto pending = std::make_unique<Pending>();
  Pending* p = pending.get();
  ares_gethostbyname(channel_, host.c_str(), AF_INET, OnHost, p);

  pollfd fds[ARES_GETSOCK_MAXNUM];
  // The condition is tested before any poll, so a callback that has already run ends the lookup at
  // once.
  while (!p->done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // The socket set is rebuilt every round because c-ares opens and closes sockets as it works.
    // For each slot, bits says whether c-ares wants to read, write or neither.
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

    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      // Cut the lookup off. ares_cancel calls back at once; should it not,
      // the Pending must outlive this call.
      std::string server = n > 0 ? PeerOf(fds[0].fd) : p->server;
      ares_cancel(channel_);
      if (!p->done) orphans_.push_back(std::move(pending));
      return LookupError(host, server, "i/o timeout", Error::Kind::kDeadline);
    }
    // The wait is the time left, cut to c-ares' own next timer when it has one, so its retries run
    // on time. For example, 300 ms left and a 120 ms timer give poll 120 ms.
    int wait_ms = MillisUntil(now, deadline);
    timeval tv;
    if (ares_timeout(channel_, nullptr, &tv) != nullptr) {
      // Rounded up to whole milliseconds, as in MillisUntil.
      long long ares_ms = tv.tv_sec * 1000LL + (tv.tv_usec + 999) / 1000;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, ares_ms));
    }

    int ready = poll(fds, n, wait_ms);
    if (ready < 0) {
      // A signal interrupted poll. The deadline test at the top still bounds the loop.
      if (errno == EINTR) continue;
      std::string server = n > 0 ? PeerOf(fds[0].fd) : p->server;
      ares_cancel(channel_);
      if (!p->done) orphans_.push_back(std::move(pending));
      // Other poll failures report errno's text with the default kNameResolution kind.
      return LookupError(host, server, std::strerror(errno));
    }
    if (ready == 0) {
      // c-ares' own time-outs (retries, giving up).
      if (n > 0) p->server = PeerOf(fds[0].fd);
      // Passing no socket lets c-ares act only on its expired timers.
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    // Stops as soon as the callback has run, leaving other ready sockets unprocessed. Each socket
    // handled becomes the server named in errors.
    for (nfds_t i = 0; i < n && !p->done; ++i) {
      if (fds[i].revents == 0) continue;
      p->server = PeerOf(fds[i].fd);
      // Errors and hang-ups count as readable, so c-ares reads the socket and learns of a failure
      // such as a refused connection.
      bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool writable = fds[i].revents & POLLOUT;
      ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }

  // A success with no IPv4 addresses falls through to Reason(ARES_SUCCESS), which reads "no such
  // host".
  if (p->status == ARES_SUCCESS && !p->addresses.empty()) {
    return std::move(p->addresses);
  }
  // The server is named only when DNS gave the failure.
  return LookupError(host, p->server, Reason(p->status));
}

}  // namespace vindle
