#include <cstdlib>

#include "diag/diag.h"
#include "platform/io.h"

// Kept apart from diag.cpp so the fuzzers can link their own ending instead.
void diag_end_process(int status, const char* line, size_t length) {
  // One write for the whole line: written character by character, eight
  // helpers failing at once into one shared pipe mixed 10 to 18 of 160 lines.
  // When the write fails there is nowhere left to report to; the status tells.
  platform_write_all(kStandardError, line, length);
  // Every finished frame's line was written whole when it was answered, so
  // nothing is lost by skipping exit handlers; skipping them also keeps the
  // runtime's static teardown from running while its objects are still alive.
  std::_Exit(status);
}
