// Linux: signals, descriptors, the environment, and loading a library with
// dlmopen, which glibc offers and the BSDs and macOS do not.
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// In the order of kCrashSignalNames.
constexpr int kCrashSignals[kCrashSignalCount] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGBUS};

const CrashLines* g_crash_lines = nullptr;
int g_crash_status = 0;
// A copy of standard error taken when the guard is installed: the crash line
// still reaches the parent while standard error is silenced around the
// runtime's loading.
int g_crash_fd = 2;

[[noreturn]] void on_crash(int signal) {
  int index = 0;  // an unexpected signal is reported as SIGSEGV
  for (int i = 0; i < kCrashSignalCount; ++i) {
    if (kCrashSignals[i] == signal) index = i;
  }
  const ssize_t ignored =
      write(g_crash_fd, g_crash_lines->text[index], g_crash_lines->length[index]);
  (void)ignored;
  _exit(g_crash_status);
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

bool is_named(const char* entry, const char* prefix, const char* const* names, size_t name_count) {
  const char* equals = std::strchr(entry, '=');
  if (equals == nullptr) return false;
  const size_t length = static_cast<size_t>(equals - entry);
  if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
  for (size_t i = 0; i < name_count; ++i) {
    if (std::strlen(names[i]) == length && std::strncmp(entry, names[i], length) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool platform_prepare_process(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  hold_closed_standard_descriptors();
  return true;
}

void platform_guard_crashes(const CrashLines* lines, int exit_status) {
  if (!kCrashGuard) return;
  g_crash_lines = lines;
  g_crash_status = exit_status;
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
  for (const int signal : kCrashSignals) sigaction(signal, &action, nullptr);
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

bool platform_remove_environment(const char* prefix, const char* const* names, size_t name_count) {
  // unsetenv moves the entries, so the scan starts again after each removal.
  for (bool removed = true; removed;) {
    removed = false;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!is_named(*entry, prefix, names, name_count)) continue;
      char* name = strndup(*entry, static_cast<size_t>(std::strchr(*entry, '=') - *entry));
      if (name == nullptr) return false;
      removed = unsetenv(name) == 0;
      std::free(name);
      break;
    }
  }
  return true;
}

void platform_set_environment(const char* name, const char* value) { setenv(name, value, 1); }

void* platform_library_symbol(const char* file_name, const char* symbol, const char** reason) {
  // Called from the program itself, so its run path applies (after
  // LD_LIBRARY_PATH), as when the loader resolved the library at start.
  // dlmopen into the base namespace is dlopen; it is used because sanitizers
  // wrap dlopen, and a call from inside their wrapper loses the run path.
  void* library = dlmopen(LM_ID_BASE, file_name, RTLD_NOW | RTLD_LOCAL);
  void* address = library != nullptr ? dlsym(library, symbol) : nullptr;
  if (address == nullptr) {
    const char* error = dlerror();
    *reason = error != nullptr ? error : file_name;
  }
  return address;
}

const PlatformPathChar* platform_native_path(const char* utf8_path) { return utf8_path; }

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
