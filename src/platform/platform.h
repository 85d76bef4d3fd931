// The few things that differ between operating systems, below everything
// else: these functions end nothing and print nothing; they report a failure
// to their caller, which decides. Reading and writing descriptors is in
// platform/io.h. One source file per system: platform_linux.cpp and
// platform_windows.cpp.
#pragma once

#include <cstddef>

// First thing in main, before anything is written or opened:
// - a reader that closes standard output or error, or a file-size limit, must
//   not kill glintbox silently: SIGPIPE and SIGXFSZ are ignored, so the failed
//   write is reported instead (Windows has neither signal);
// - a standard descriptor the parent left closed is held by /dev/null opened
//   the wrong way round, so reading or writing it fails with EBADF, as it
//   would have, instead of reaching a file glintbox opens later (POSIX);
// - on Windows the arguments are taken from the UTF-16 command line and
//   handed on as UTF-8 (the C runtime's argv is in the ANSI code page, which
//   loses characters); elsewhere argc and argv stay as they are.
// Returns false when memory ran out.
bool platform_prepare_process(int* argc, char*** argv);

// The faults the crash guard catches, in the order of CrashLines. Windows
// reports them as exceptions and has no SIGBUS.
constexpr int kCrashSignalCount = 5;
constexpr const char* kCrashSignalNames[kCrashSignalCount] = {"SIGSEGV", "SIGFPE", "SIGILL",
                                                              "SIGABRT", "SIGBUS"};

// What a crash writes, one whole line per fault, formatted by the caller
// beforehand: a signal handler may only write and exit.
struct CrashLines {
  const char* text[kCrashSignalCount];
  size_t length[kCrashSignalCount];
};

// Right after platform_prepare_process: a crash, which only a faulty runtime
// or model can cause, then writes its line to standard error (a copy taken
// now, so it still arrives while standard error is silenced) and ends the
// process with exit_status. A signal handler on its own stack, so a stack
// overflow is caught too; on Windows an unhandled-exception filter. Left out
// of sanitizer builds, which install handlers of their own. The lines must
// live as long as the process.
void platform_guard_crashes(const CrashLines* lines, int exit_status);

// Standard input must deliver frame bytes untranslated (Windows binary mode),
// and O_DIRECT, which refuses reads into an ordinary buffer, is cleared (Linux).
void platform_prepare_stdin();

// When standard input is a pipe, asks for it to hold a whole frame (or the
// largest halving of that the system grants), so the parent can write the
// next frame while this one is inferred. Silently does nothing when refused
// or where pipes cannot be resized.
void platform_enlarge_stdin_pipe(size_t frame_bytes);

// Removes every environment variable whose name starts with `prefix` or is
// one of the `name_count` `names`, both from what the C library's getenv and
// what the system's own calls see, so a library loaded later cannot read
// them. Windows compares names without regard to case, as it does itself.
// Names and values here are ASCII.
// Returns false when memory ran out.
bool platform_remove_environment(const char* prefix, const char* const* names, size_t name_count);

// Sets a variable for the C library's getenv and the system's own calls. A
// failure (memory) is not reported: the caller can do nothing about it.
void platform_set_environment(const char* name, const char* value);

// Loads the shared library `file_name` through the system's search
// (POSIX: LD_LIBRARY_PATH, then the program's run path; Windows: the usual
// DLL search, the program's folder first) and returns the address of
// `symbol` in it, taken without a symbol version. Null when either cannot be
// found, with *reason saying why in the system loader's words.
void* platform_library_symbol(const char* file_name, const char* symbol, const char** reason);

// The character type of a path in the system's own calls: UTF-16 on Windows.
#ifdef _WIN32
using PlatformPathChar = wchar_t;
#else
using PlatformPathChar = char;
#endif

// A UTF-8 path in the system's own path type. On Windows it is converted to
// UTF-16, at most kNativePathCapacity wide characters with the terminator
// (null when it does not fit); elsewhere it is the text
// itself. The result stays valid until the next call.
constexpr int kNativePathCapacity = 4096;
const PlatformPathChar* platform_native_path(const char* utf8_path);

// Sends standard error to nowhere until platform_restore_stderr, so a library
// cannot print around glintbox's own single diagnostic line. Returns a token
// for restoring, or -1 when standard error could not be redirected.
int platform_silence_stderr();
void platform_restore_stderr(int token);
