// Reading and writing whole buffers on a descriptor, whatever the parent made
// of it: a non-blocking pipe is waited on rather than taken for an error, and
// an interrupted call is repeated. Depends on nothing, so the diagnostics can
// use it too.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// Reads at most `capacity` bytes: the count (at least 1), 0 at the end of
// input, or -1 with errno set on a read error. When no bytes are there yet on
// a non-blocking descriptor it waits for them (POSIX poll; Windows handles
// are blocking).
ptrdiff_t platform_read(int fd, void* buffer, size_t capacity);

// Writes all `length` bytes, normally with one write call; continues after a
// short write and waits while a non-blocking descriptor is full. Returns the
// bytes written: `length`, or fewer with errno set when a write failed.
size_t platform_write_all(int fd, const void* data, size_t length);

// Writes one line whole, as platform_write_all. When the write fails part-way
// into a regular file, cuts the file back to where the line began, so that it
// only ever holds whole lines; but only when the file is not open for
// appending (other writers' lines would go too) and still ends where this
// write left it. Returns false with the failed write's errno.
bool platform_write_line(int fd, const char* line, size_t length);
