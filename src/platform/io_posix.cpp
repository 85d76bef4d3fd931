// POSIX: reading and writing descriptors that may be non-blocking.
#include "platform/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Waits until fd is ready for `events`; errors and hang-ups return too, and the
// next read or write then reports what happened.
void wait_until_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

inline bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

ptrdiff_t platform_read(int fd, void* buffer, size_t capacity) {
  for (;;) {
    const ssize_t n = read(fd, buffer, capacity);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (!would_block(errno)) return -1;
    // Some parents share a non-blocking pipe with the child: late bytes are
    // not the end of input (taking them for it lost 19 of 50 frames).
    wait_until_ready(fd, POLLIN);
  }
}

size_t platform_write_all(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  while (written < length) {
    const ssize_t n = write(fd, bytes + written, length - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && would_block(errno)) {
      wait_until_ready(fd, POLLOUT);  // a slow reader is not a failure
    } else {
      if (n == 0) errno = EIO;
      break;
    }
  }
  return written;
}

namespace {

// After a write failed part-way, having put `written` bytes of the line into fd.
void cut_back_partial_line(int fd, size_t written) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < static_cast<off_t>(written) || st.st_size != end) return;
  const off_t start = end - static_cast<off_t>(written);
  if (ftruncate(fd, start) == 0) lseek(fd, start, SEEK_SET);
}

}  // namespace

bool platform_write_line(int fd, const char* line, size_t length) {
  const size_t written = platform_write_all(fd, line, length);
  if (written == length) return true;
  const int error = errno;
  if (written > 0) cut_back_partial_line(fd, written);
  errno = error;
  return false;
}
