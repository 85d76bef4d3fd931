#include "platform/platform.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "diag/diag.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Sanitizers install crash handlers of their own, whose reports matter more.
#if defined(__SANITIZE_ADDRESS__)
#define GLINTBOX_CRASH_GUARD 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLINTBOX_CRASH_GUARD 0
#endif
#endif
#ifndef GLINTBOX_CRASH_GUARD
#define GLINTBOX_CRASH_GUARD 1
#endif
constexpr bool kCrashGuard = GLINTBOX_CRASH_GUARD != 0;

namespace {

// The crash lines are formatted before anything can crash: a signal handler
// may only write and exit.
struct CrashLine {
  int signal;
  const char* name;
  char line[kMaxDiagnosticLine];
  size_t length;
};

CrashLine g_crash_lines[] = {
    {SIGSEGV, "SIGSEGV", {}, 0}, {SIGFPE, "SIGFPE", {}, 0},
    {SIGILL, "SIGILL", {}, 0},   {SIGABRT, "SIGABRT", {}, 0},
#ifdef SIGBUS
    {SIGBUS, "SIGBUS", {}, 0},
#endif
};

void format_crash_lines() {
  for (CrashLine& c : g_crash_lines) {
    c.length = format_diagnostic(c.line, kRuntimeCrashedText, c.name);
  }
}

const CrashLine* crash_line_for(int signal) {
  for (const CrashLine& c : g_crash_lines) {
    if (c.signal == signal) return &c;
  }
  return &g_crash_lines[0];
}

// The runtime's environment switches (see platform_prepare_runtime_environment),
// found by reading the names the library asks getenv for: every ORT_... one
// (ORT_LOAD_CONFIG_FROM_MODEL, thread counts, kernel choices) and this one.
constexpr const char* kRuntimeSwitchPrefix = "ORT_";
constexpr const char* kRuntimeSwitches[] = {"ALLOW_RELEASED_ONNX_OPSET_ONLY"};
// Set once the switches are gone: without it the runtime writes
// ~/.cache/Microsoft/DeveloperTools/.onnxruntime/onnxruntime.db (an SQLite
// telemetry queue, 60 events after a few runs) and a device id there, and
// under wine its file locks hang the start for good.
constexpr const char* kTelemetrySwitch = "ORT_DISABLE_TELEMETRY";

}  // namespace

#ifdef _WIN32

namespace {

// A copy of standard error taken at start-up: the crash line still reaches
// the parent while standard error is silenced around the runtime's loading.
int g_crash_fd = 2;

[[noreturn]] void write_crash_line_and_exit(const CrashLine* c) {
  _write(g_crash_fd, c->line, static_cast<unsigned>(c->length));
  TerminateProcess(GetCurrentProcess(), kExitRuntimeFailure);
  _exit(kExitRuntimeFailure);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  int signal = SIGSEGV;
  switch (info->ExceptionRecord->ExceptionCode) {
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      signal = SIGFPE;
      break;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      signal = SIGILL;
      break;
    default:
      break;  // access violations, stack overflow, in-page errors, the rest
  }
  write_crash_line_and_exit(crash_line_for(signal));
}

void on_abort(int) { write_crash_line_and_exit(crash_line_for(SIGABRT)); }

void install_crash_guard() {
  if (!kCrashGuard) return;
  format_crash_lines();
  const int copy = _dup(2);
  if (copy >= 0) g_crash_fd = copy;
  SetUnhandledExceptionFilter(on_unhandled_exception);
  std::signal(SIGABRT, on_abort);
}

// The arguments from the UTF-16 command line, as UTF-8, in one block that
// lives as long as the process.
void take_utf8_arguments(int* argc, char*** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return;
  size_t text_bytes = 0;
  for (int i = 0; i < count; ++i) {
    text_bytes += static_cast<size_t>(
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr));
  }
  const size_t pointer_bytes = (static_cast<size_t>(count) + 1) * sizeof(char*);
  auto* block = static_cast<char*>(std::malloc(pointer_bytes + text_bytes));
  if (block == nullptr) exit_fatal(kOutOfMemoryText);
  auto** utf8 = reinterpret_cast<char**>(block);
  char* text = block + pointer_bytes;
  for (int i = 0; i < count; ++i) {
    const int bytes = WideCharToMultiByte(
        CP_UTF8, 0, wide[i], -1, text, static_cast<int>(block + pointer_bytes + text_bytes - text),
        nullptr, nullptr);
    utf8[i] = text;
    text += bytes > 0 ? bytes : 0;
  }
  utf8[count] = nullptr;
  LocalFree(wide);
  *argc = count;
  *argv = utf8;
}

}  // namespace

// Windows has no SIGPIPE or SIGXFSZ (a failed write is an error return), and
// its standard handles are not reused the way POSIX descriptors are.
void platform_prepare_process(int* argc, char*** argv) {
  install_crash_guard();
  take_utf8_arguments(argc, argv);
}

void platform_prepare_stdin() { _setmode(_fileno(stdin), _O_BINARY); }

void platform_enlarge_stdin_pipe(size_t) {}

void platform_prepare_runtime_environment() {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return;
  wchar_t prefix[8];
  std::mbstowcs(prefix, kRuntimeSwitchPrefix, 8);
  // Names are compared without regard to case, as Windows does.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const wchar_t* equals = wcschr(entry + 1, L'=');  // "=C:" entries start with '='
    if (equals == nullptr) continue;
    wchar_t name[512];
    const size_t length = static_cast<size_t>(equals - entry);
    if (length >= 512) continue;
    wmemcpy(name, entry, length);
    name[length] = L'\0';
    bool is_switch = _wcsnicmp(name, prefix, wcslen(prefix)) == 0;
    for (const char* known : kRuntimeSwitches) {
      wchar_t wide_known[64];
      std::mbstowcs(wide_known, known, 64);
      is_switch = is_switch || _wcsicmp(name, wide_known) == 0;
    }
    if (!is_switch) continue;
    SetEnvironmentVariableW(name, nullptr);  // what the runtime reads
    _wputenv_s(name, L"");                   // the C runtime's copy
  }
  FreeEnvironmentStringsW(block);
  wchar_t telemetry[64];
  std::mbstowcs(telemetry, kTelemetrySwitch, 64);
  SetEnvironmentVariableW(telemetry, L"1");
  _wputenv_s(telemetry, L"1");
}

GetApiBaseFunction platform_load_runtime(const char** reason) {
  static char message[512];
  HMODULE library = LoadLibraryW(L"onnxruntime.dll");
  FARPROC symbol = library != nullptr ? GetProcAddress(library, "OrtGetApiBase") : nullptr;
  if (symbol == nullptr) {
    const DWORD error = GetLastError();
    const int n = std::snprintf(message, sizeof message, "onnxruntime.dll: ");
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, message + n, static_cast<DWORD>(sizeof message - n), nullptr) == 0) {
      std::snprintf(message + n, sizeof message - n, "error %lu", error);
    }
    *reason = message;
    return nullptr;
  }
  return reinterpret_cast<GetApiBaseFunction>(reinterpret_cast<void*>(symbol));
}

namespace {
constexpr int kModelPathCapacity = 4096;  // wide characters, terminator included
wchar_t g_model_path[kModelPathCapacity];
}  // namespace

const ORTCHAR_T* platform_model_path(const char* model_path_utf8) {
  // -1: convert the whole text including its terminator.
  if (MultiByteToWideChar(CP_UTF8, 0, model_path_utf8, -1, g_model_path, kModelPathCapacity) == 0) {
    exit_invocation_error(kModelPathTooLongText, model_path_utf8);
  }
  return g_model_path;
}

int platform_silence_stderr() {
  int saved = _dup(2);
  if (saved < 0) return -1;
  int null_fd = _open("NUL", _O_WRONLY);
  if (null_fd < 0 || _dup2(null_fd, 2) != 0) {
    if (null_fd >= 0) _close(null_fd);
    _close(saved);
    return -1;
  }
  _close(null_fd);
  return saved;
}

void platform_restore_stderr(int token) {
  if (token < 0) return;
  _dup2(token, 2);
  _close(token);
}

#else

namespace {

// A copy of standard error taken at start-up: the crash line still reaches
// the parent while standard error is silenced around the runtime's loading.
int g_crash_fd = 2;

[[noreturn]] void on_crash(int signal) {
  const CrashLine* c = crash_line_for(signal);
  const ssize_t ignored = write(g_crash_fd, c->line, c->length);
  (void)ignored;
  _exit(kExitRuntimeFailure);
}

void install_crash_guard() {
  if (!kCrashGuard) return;
  format_crash_lines();
  const int copy = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) g_crash_fd = copy;
  // Its own stack, so that a stack overflow can still be reported.
  static char stack[64 * 1024];
  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = sizeof stack;
  sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_handler = on_crash;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const CrashLine& c : g_crash_lines) sigaction(c.signal, &action, nullptr);
}

// A descriptor the parent left closed is taken by /dev/null opened so that
// using it the usual way fails (EBADF); otherwise the next file glintbox
// opens would become standard input or output.
void hold_closed_standard_descriptors() {
  const int unusable_modes[3] = {O_WRONLY, O_RDONLY, O_WRONLY};
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int held = open("/dev/null", unusable_modes[fd]);
    if (held >= 0 && held != fd) close(held);
  }
}

bool is_runtime_switch(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  if (equals == nullptr) return false;
  const size_t length = static_cast<size_t>(equals - entry);
  if (std::strncmp(entry, kRuntimeSwitchPrefix, std::strlen(kRuntimeSwitchPrefix)) == 0) {
    return true;
  }
  for (const char* known : kRuntimeSwitches) {
    if (std::strlen(known) == length && std::strncmp(entry, known, length) == 0) return true;
  }
  return false;
}

}  // namespace

void platform_prepare_process(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  hold_closed_standard_descriptors();
  install_crash_guard();
}

// POSIX streams have no text mode.
void platform_prepare_stdin() {
#ifdef O_DIRECT
  // The file description is shared with the parent, but a parent that passes
  // an O_DIRECT file gets its frames read instead of refused (EINVAL).
  const int flags = fcntl(0, F_GETFL);
  if (flags >= 0 && (flags & O_DIRECT) != 0) fcntl(0, F_SETFL, flags & ~O_DIRECT);
#endif
}

#ifdef F_SETPIPE_SZ
void platform_enlarge_stdin_pipe(size_t frame_bytes) {
  struct stat st;
  if (fstat(0, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int current = fcntl(0, F_GETPIPE_SZ);
  if (current < 0) return;
  // Beyond the system's limit the request is refused, so try smaller ones.
  for (size_t want = frame_bytes; want > static_cast<size_t>(current); want /= 2) {
    if (want <= INT32_MAX && fcntl(0, F_SETPIPE_SZ, static_cast<int>(want)) >= 0) return;
  }
}
#else
void platform_enlarge_stdin_pipe(size_t) {}
#endif

extern "C" char** environ;

void platform_prepare_runtime_environment() {
  // unsetenv moves the entries, so the scan starts again after each removal.
  for (bool removed = true; removed;) {
    removed = false;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!is_runtime_switch(*entry)) continue;
      char* name = strndup(*entry, static_cast<size_t>(std::strchr(*entry, '=') - *entry));
      if (name == nullptr) exit_fatal(kOutOfMemoryText);
      removed = unsetenv(name) == 0;
      std::free(name);
      break;
    }
  }
  setenv(kTelemetrySwitch, "1", 1);
}

GetApiBaseFunction platform_load_runtime(const char** reason) {
  // Called from the program itself, so its run path applies (after
  // LD_LIBRARY_PATH), as when the loader resolved the library at start.
  // dlmopen into the base namespace is dlopen; it is used because sanitizers
  // wrap dlopen, and a call from inside their wrapper loses the run path.
  void* library = dlmopen(LM_ID_BASE, "libonnxruntime.so.1", RTLD_NOW | RTLD_LOCAL);
  void* symbol = library != nullptr ? dlsym(library, "OrtGetApiBase") : nullptr;
  if (symbol == nullptr) {
    const char* error = dlerror();
    *reason = error != nullptr ? error : "libonnxruntime.so.1";
    return nullptr;
  }
  return reinterpret_cast<GetApiBaseFunction>(symbol);
}

const ORTCHAR_T* platform_model_path(const char* model_path_utf8) { return model_path_utf8; }

int platform_silence_stderr() {
  int saved = dup(2);
  if (saved < 0) return -1;
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, 2) < 0) {
    if (null_fd >= 0) close(null_fd);
    close(saved);
    return -1;
  }
  close(null_fd);
  return saved;
}

void platform_restore_stderr(int token) {
  if (token < 0) return;
  dup2(token, 2);
  close(token);
}

#endif
