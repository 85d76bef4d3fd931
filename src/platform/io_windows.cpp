// Windows: reading and writing C runtime descriptors.
#include "platform/io.h"

#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdio>

// Descriptors are blocking handles here (no EAGAIN), and the C runtime
// does not report interrupted calls; text-mode translation happens in _write.
ptrdiff_t platform_read(int fd, void* buffer, size_t capacity) {
  const unsigned ask = capacity > INT_MAX ? INT_MAX : static_cast<unsigned>(capacity);
  return _read(fd, buffer, ask);
}

size_t platform_write_all(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  while (written < length) {
    const size_t left = length - written;
    const int n =
        _write(fd, bytes + written, left > INT_MAX ? INT_MAX : static_cast<unsigned>(left));
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  return written;
}

bool platform_write_line(int fd, const char* line, size_t length) {
  // Text mode writes more bytes than it is given (CRLF), so the line's start
  // in the file is asked for rather than computed; -1 when fd is not a file.
  const __int64 start = _telli64(fd);
  const size_t written = platform_write_all(fd, line, length);
  if (written == length) return true;
  const int error = errno;
  // The C runtime does not say whether the file was opened for appending;
  // the file still ending at this write's end is the check that remains.
  if (written > 0 && start >= 0 && _filelengthi64(fd) == _telli64(fd)) {
    _chsize_s(fd, start);
    _lseeki64(fd, start, SEEK_SET);
  }
  errno = error;
  return false;
}
