/*
 * Sizes a frame as width x height x 3 bytes, refusing sizes below 1 or beyond size_t, and fills
 * one frame from as many partial reads as it takes.
 */
#include "app/frame_reader.h"

#include <cerrno>
#include <cstring>

#include "diag/diag.h"
#include "platform/io.h"

bool frame_byte_count(int32_t frame_width, int32_t frame_height, size_t* bytes) {
  if (frame_width < 1 || frame_height < 1) return false;
  size_t pixels = 0;
  return !__builtin_mul_overflow(static_cast<size_t>(frame_width),
                                 static_cast<size_t>(frame_height), &pixels) &&
         !__builtin_mul_overflow(pixels, size_t{3}, bytes);
}

bool read_frame(int fd, uint8_t* frame, size_t frame_bytes) {
  size_t filled = 0;
  while (filled < frame_bytes) {
    // Each read asks only for what is still missing: 5 bytes read toward a 12-byte frame leaves 7
    // to ask for. An end mid-frame drops what was filled.
    const ptrdiff_t got = platform_read(fd, frame + filled, frame_bytes - filled);
    if (got == 0) return false;
    // Taking an error for the end of input would report lost frames as success.
    if (got < 0) exit_fatal(kReadFailedText, std::strerror(errno));
    filled += static_cast<size_t>(got);
  }
  return true;
}
