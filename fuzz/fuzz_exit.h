// What every fuzzer shares. The fuzz build's replacement for the process
// ending in src/diag: instead of _Exit, a refusal jumps back into the fuzzer
// with its status, and the diagnostic line goes to a buffer the fuzzer can
// check. And require, for the properties a fuzzer checks.
#pragma once

#include <csetjmp>
#include <cstddef>

// Set by diag_end_process before it jumps to g_fuzz_refused.
extern int g_fuzz_exit_status;
extern std::jmp_buf g_fuzz_refused;

// Forgets the last diagnostic line and status.
void fuzz_capture_stderr_reset();

// The diagnostic line written since the last reset (NUL-terminated; empty
// when there was none).
const char* fuzz_captured_stderr(size_t* length);

// When condition is false: "<fuzzer>: <what>" on standard error, then abort(),
// which libFuzzer reports as a finding with the input that caused it.
void require(bool condition, const char* what);
