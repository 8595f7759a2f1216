// Writing a whole buffer to a file descriptor.
//
// The tool's output lines and log lines must arrive whole: a descriptor
// inherited from the caller may be non-blocking (a pipe whose reader is slow
// then answers EAGAIN), may take only part of a buffer, and write(2) may be
// interrupted by a signal. WriteAll goes on through all three and stops only
// at a real failure.

#ifndef VINDLE_BASE_WRITE_ALL_H_
#define VINDLE_BASE_WRITE_ALL_H_

#include <cstddef>
#include <functional>
#include <string_view>

namespace vindle {

// write(2)'s signature; tests pass their own to see partial and failed
// writes.
using WriteFunction =
    std::function<long(int fd, const char* data, size_t size)>;

// Writes every byte of `data` to `fd`: a partial write is continued at once,
// EINTR is tried again, and on EAGAIN/EWOULDBLOCK it waits (poll(2), no
// time-out) until `fd` is writable and goes on. Returns 0 when every byte
// was written, else the errno of the failure that stopped it (EPIPE, EBADF,
// ENOSPC...; EIO for a write that took nothing without an error). Bytes
// written before a failure stay written. `write` defaults to write(2).
int WriteAll(int fd, std::string_view data,
             const WriteFunction& write = nullptr);

}  // namespace vindle

#endif  // VINDLE_BASE_WRITE_ALL_H_
