#include "fuzz_exit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"

int g_fuzz_exit_status = -1;
std::jmp_buf g_fuzz_refused;

namespace {
char g_text[kMaxDiagnosticLine + 1];
size_t g_length = 0;
}  // namespace

void diag_end_process(int status, const char* line, size_t length) {
  if (length > kMaxDiagnosticLine) std::abort();  // the line must fit one atomic write
  std::memcpy(g_text, line, length);
  g_text[length] = '\0';
  g_length = length;
  g_fuzz_exit_status = status;
  std::longjmp(g_fuzz_refused, 1);
}

void fuzz_capture_stderr_reset() {
  g_text[0] = '\0';
  g_length = 0;
  g_fuzz_exit_status = -1;
}

const char* fuzz_captured_stderr(size_t* length) {
  *length = g_length;
  return g_text;
}

void require(bool condition, const char* what) {
  if (!condition) {
    // Straight to fd 2: stdio may be buffered or redirected, and abort() follows.
    dprintf(2, "%s: %s\n", program_invocation_short_name, what);
    std::abort();
  }
}
