// Windows: exceptions, handles, UTF-16 arguments and paths, LoadLibrary and the environment.
#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Indices into CrashLines, in the order of kCrashSignalNames.
enum CrashIndex { kSegv = 0, kFpe = 1, kIll = 2, kAbort = 3 };

const CrashLines* g_crash_lines = nullptr;
int g_crash_status = 0;
// A copy of standard error taken when the guard is installed: the crash line
// still reaches the parent while standard error is silenced around the
// runtime's loading.
int g_crash_fd = 2;

[[noreturn]] void write_crash_line_and_exit(int index) {
  _write(g_crash_fd, g_crash_lines->text[index],
         static_cast<unsigned>(g_crash_lines->length[index]));
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(g_crash_status));
  _exit(g_crash_status);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  int index = kSegv;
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
      index = kFpe;
      break;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      index = kIll;
      break;
    default:
      break;  // access violations, stack overflow, in-page errors, the rest
  }
  write_crash_line_and_exit(index);
}

void on_abort(int) { write_crash_line_and_exit(kAbort); }

// The arguments from the UTF-16 command line, as UTF-8, in one block that
// lives as long as the process. False when memory ran out.
bool take_utf8_arguments(int* argc, char*** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return true;  // the C runtime's arguments stay
  size_t text_bytes = 0;
  for (int i = 0; i < count; ++i) {
    text_bytes += static_cast<size_t>(
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr));
  }
  const size_t pointer_bytes = (static_cast<size_t>(count) + 1) * sizeof(char*);
  auto* block = static_cast<char*>(std::malloc(pointer_bytes + text_bytes));
  if (block == nullptr) return false;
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
  return true;
}

// An ASCII name or value as UTF-16; false when it does not fit.
bool widen(const char* name, wchar_t* wide, size_t capacity) {
  const size_t length = std::strlen(name);
  if (length >= capacity) return false;
  for (size_t i = 0; i <= length; ++i) wide[i] = static_cast<unsigned char>(name[i]);
  return true;
}

bool is_named(const wchar_t* name, const char* prefix, const char* const* names,
              size_t name_count) {
  wchar_t wide[512];
  if (widen(prefix, wide, 512) && _wcsnicmp(name, wide, wcslen(wide)) == 0) return true;
  for (size_t i = 0; i < name_count; ++i) {
    if (widen(names[i], wide, 512) && _wcsicmp(name, wide) == 0) return true;
  }
  return false;
}

}  // namespace

// Windows has no SIGPIPE or SIGXFSZ (a failed write is an error return), and
// its standard handles are not reused the way POSIX descriptors are.
bool platform_prepare_process(int* argc, char*** argv) { return take_utf8_arguments(argc, argv); }

void platform_guard_crashes(const CrashLines* lines, int exit_status) {
  g_crash_lines = lines;
  g_crash_status = exit_status;
  const int copy = _dup(2);
  if (copy >= 0) g_crash_fd = copy;
  SetUnhandledExceptionFilter(on_unhandled_exception);
  std::signal(SIGABRT, on_abort);
}

void platform_prepare_stdin() { _setmode(_fileno(stdin), _O_BINARY); }

void platform_enlarge_stdin_pipe(size_t) {}

bool platform_remove_environment(const char* prefix, const char* const* names, size_t name_count) {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return true;  // nothing to look through
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const wchar_t* equals = wcschr(entry + 1, L'=');  // "=C:" entries start with '='
    if (equals == nullptr) continue;
    wchar_t name[512];
    const size_t length = static_cast<size_t>(equals - entry);
    if (length >= 512) continue;
    wmemcpy(name, entry, length);
    name[length] = L'\0';
    if (!is_named(name, prefix, names, name_count)) continue;
    SetEnvironmentVariableW(name, nullptr);  // what the system's calls read
    _wputenv_s(name, L"");                   // the C runtime's copy
  }
  FreeEnvironmentStringsW(block);
  return true;
}

void platform_set_environment(const char* name, const char* value) {
  wchar_t wide_name[512];
  wchar_t wide_value[512];
  if (!widen(name, wide_name, 512) || !widen(value, wide_value, 512)) return;
  SetEnvironmentVariableW(wide_name, wide_value);
  _wputenv_s(wide_name, wide_value);
}

void* platform_library_symbol(const char* file_name, const char* symbol, const char** reason) {
  static char message[512];
  HMODULE library = LoadLibraryA(file_name);
  FARPROC address = library != nullptr ? GetProcAddress(library, symbol) : nullptr;
  if (address == nullptr) {
    const DWORD error = GetLastError();
    const int n = std::snprintf(message, sizeof message, "%s: ", file_name);
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, message + n, static_cast<DWORD>(sizeof message - n), nullptr) == 0) {
      std::snprintf(message + n, sizeof message - n, "error %lu", error);
    }
    *reason = message;
    return nullptr;
  }
  return reinterpret_cast<void*>(address);
}

namespace {
wchar_t g_native_path[kNativePathCapacity];
}  // namespace

const PlatformPathChar* platform_native_path(const char* utf8_path) {
  // -1: convert the whole text including its terminator.
  if (MultiByteToWideChar(CP_UTF8, 0, utf8_path, -1, g_native_path, kNativePathCapacity) == 0) {
    return nullptr;
  }
  return g_native_path;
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
