#include "app/internal/base/write_all.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace vindle {

int WriteAll(int fd, std::string_view data, const WriteFunction& write) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const long n = write ? write(fd, p, left) : ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return EIO;
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return e;
    pollfd pfd = {fd, POLLOUT, 0};
    // POLLERR or POLLHUP wake it too; the next write then says what broke.
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
  }
  return 0;
}

}  // namespace vindle
