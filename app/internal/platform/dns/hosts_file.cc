/*
 * Finds the IPv4 addresses a hosts file gives one name, and reads such a file into memory up to a
 * size limit. HostsFileIpv4 walks the text line by line and cuts each line at a NUL and at "#". It
 * takes the first field as the address and the rest as names, and keeps the address of every line
 * that names the wanted name. NextField does the splitting by consuming the view it is given.
 */
#include "app/internal/platform/dns/hosts_file.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>

#include "app/internal/base/ascii.h"

namespace vindle {
namespace {

// What separates the fields of a line.
bool IsFieldSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The next blank-separated field of `line`, removed from it; empty at the
// end.
std::string_view NextField(std::string_view& line) {
  // Skips separators, then takes the run up to the next one. The view is left starting at the
  // separator after the field, which the next call skips. A view holding only separators yields an
  // empty field and an empty view.
  size_t start = 0;
  while (start < line.size() && IsFieldSeparator(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsFieldSeparator(line[end])) ++end;
  std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

}  // namespace

std::vector<Ipv4Address> HostsFileIpv4(std::string_view text,
                                       std::string_view name) {
  std::vector<Ipv4Address> out;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size()
                                                         : newline + 1);
    // The C libraries read a line as a C string: a NUL ends it.
    line = line.substr(0, line.find('\0'));
    line = line.substr(0, line.find('#'));
    std::string address(NextField(line));
    // A blank or comment-only line has no address.
    if (address.empty()) continue;
    bool named = false;
    for (std::string_view n = NextField(line); !n.empty();
         n = NextField(line)) {
      if (EqualsIgnoreAsciiCase(n, name)) {
        named = true;
        break;
      }
    }
    if (!named) continue;
    in_addr parsed;
    // Only a return of 1 counts as success. A line whose first field is not IPv4 is skipped even
    // when its names matched.
    if (ares_inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
    Ipv4Address a;
    // in_addr holds the address in network order, so the bytes land first octet first.
    std::memcpy(a.data(), &parsed, 4);
    out.push_back(a);
  }
  return out;
}

std::optional<std::string> ReadHostsFile(const std::string& path) {
  constexpr std::streamoff kMaxSize = 64 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  // A short last read sets failbit but leaves gcount above 0, so the loop appends that tail before
  // it stops.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    // 64 << 20 is 67108864 bytes. The check runs after each chunk of up to 65536 bytes, so any
    // file past that size ends with nullopt.
    if (static_cast<std::streamoff>(text.size()) > kMaxSize) {
      return std::nullopt;
    }
  }
  // End of file alone is fine; bad() means a read error.
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace vindle
