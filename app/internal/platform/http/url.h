// Absolute http(s) URLs, parsed by libcurl's URL API, and the masking of
// passwords in any text that looks like a URL.

#ifndef VINDLE_PLATFORM_HTTP_URL_H_
#define VINDLE_PLATFORM_HTTP_URL_H_

#include <string>
#include <string_view>

#include "app/internal/base/error.h"

namespace vindle {

class Url {
 public:
  // Parses `text` as written: dot segments in the path ("/a/../b") stay
  // and are sent as they are, and so do the escapes of the path and query.
  // On failure: `parse "<text>": <reason>`, the text quoted with its
  // password masked (MaskPassword). Reasons:
  //   invalid control character in URL
  //   missing host in URL
  //   invalid URL escape "%zz"               (see below)
  //   invalid character "<c>" in host name   (a blank, a byte outside
  //                                          ASCII: the whole character)
  //   invalid host name
  //   invalid port after host
  //   malformed URL                          (anything else libcurl refuses)
  //
  // A "%" in the host, path, query or fragment begins an escape: "%" and
  // two hexadecimal digits. Where it does not, the reason shows the "%"
  // and at most the two bytes after it ("%zz", "%4/", "%"). In a host name
  // an escape must stand for a byte that a host name holds as written (a
  // letter, a digit, "-", ".", "_" or "~"): "%2E" is ".", and the host is
  // looked up and sent decoded; "%20", "%25" or "%C3" fail, showing the
  // escape. In an IP literal ("[...]") only the form is checked. User
  // information is never sent and its escapes are not looked at. The first
  // fault in the host is the one named; a fault of the host or port comes
  // before one in the path, query or fragment.
  static Result<Url> Parse(std::string_view text);

  // `location` resolved against this URL (as a Location header is: dot
  // segments of a relative reference are resolved), or the reason it does
  // not parse, of the forms above. Of the escapes, only those in a host of
  // the location's own are checked: the server's path, query and fragment
  // are followed as it wrote them.
  Result<Url> Resolve(std::string_view location) const;

  const std::string& scheme() const { return scheme_; }  // lower case
  const std::string& host() const { return host_; }      // as written
  long port() const { return port_; }  // default port filled in

  // What is sent: no user information and no fragment.
  const std::string& ForRequest() const { return request_; }
  // What error texts show: the URL with its password as "***".
  const std::string& ForDisplay() const { return display_; }

  // The same host, letter case ignored, whatever the scheme and port.
  bool SameHost(const Url& other) const;

 private:
  static Result<Url> FromCurl(void* handle);

  std::string full_;  // as libcurl serialises it, user information included
  std::string scheme_, host_, request_, display_;
  long port_ = 0;
};

// `text` with the password of its user information as "***", whether or not
// it parses as a URL: "https://u:pw@h/" and the malformed "https:/u:pw@h/",
// "https:u:pw@h/", "https:\\u:pw@h/" and "u:pw@h" all lose "pw". The
// authority is what follows the scheme and any slashes or backslashes, up to
// the next "/", "\", "?" or "#"; the password is what lies between the first
// ":" of its user information and the last "@". Text without one is
// returned unchanged.
std::string MaskPassword(std::string_view text);

}  // namespace vindle

#endif  // VINDLE_PLATFORM_HTTP_URL_H_
