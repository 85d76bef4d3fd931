// The few things that differ between operating systems. Reading and writing
// descriptors is in platform/io.h.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>

// First thing in main, before anything is written or opened:
// - a reader that closes standard output or error, or a file-size limit, must
//   not kill glintbox silently: SIGPIPE and SIGXFSZ are ignored, so the failed
//   write is reported instead (Windows has neither signal);
// - a standard descriptor the parent left closed is held by /dev/null opened
//   the wrong way round, so reading or writing it fails with EBADF, as it
//   would have, instead of reaching a file glintbox opens later (POSIX);
// - a crash, which only a faulty runtime or model can cause, ends with one
//   line "the runtime crashed: <signal>" and status 2 (a signal handler on its
//   own stack; on Windows an unhandled-exception filter; left out of sanitizer
//   builds, which install their own);
// - on Windows the arguments are taken from the UTF-16 command line and
//   handed on as UTF-8 (the C runtime's argv is in the ANSI code page, which
//   loses characters); elsewhere argc and argv stay as they are.
void platform_prepare_process(int* argc, char*** argv);

// Standard input must deliver frame bytes untranslated (Windows binary mode),
// and O_DIRECT, which refuses reads into an ordinary buffer, is cleared (Linux).
void platform_prepare_stdin();

// When standard input is a pipe, asks for it to hold a whole frame (or the
// largest halving of that the system grants), so the parent can write the
// next frame while this one is inferred. Silently does nothing when refused
// or where pipes cannot be resized.
void platform_enlarge_stdin_pipe(size_t frame_bytes);

// glintbox is configured by its command line only, and keeps no state between
// runs. Before the runtime library is loaded, this removes the switches the
// runtime reads from the environment (for example ORT_LOAD_CONFIG_FROM_MODEL,
// which lets a model file set the session options) and turns off its
// telemetry (ORT_DISABLE_TELEMETRY=1): since 1.31 it otherwise keeps an event
// store and a device id under the user's cache folder on every run.
void platform_prepare_runtime_environment();

using GetApiBaseFunction = const OrtApiBase*(ORT_API_CALL*)();

// Loads the runtime library (libonnxruntime.so.1 through the loader's search:
// LD_LIBRARY_PATH, then the program's run path; onnxruntime.dll on Windows)
// and returns its OrtGetApiBase, taken without a release's symbol version so
// that any release with the API glintbox needs will do. Null when it cannot,
// with *reason saying why.
GetApiBaseFunction platform_load_runtime(const char** reason);

// The model path in the runtime's path character type. On Windows the UTF-8
// text is converted to UTF-16 (at most 4096 wide characters with the
// terminator, else "model path is too long", status 1); elsewhere it is the
// text itself. The result stays valid until the next call.
const ORTCHAR_T* platform_model_path(const char* model_path_utf8);

// Sends standard error to nowhere until platform_restore_stderr, so a library
// cannot print around glintbox's own single diagnostic line. Returns a token
// for restoring, or -1 when standard error could not be redirected.
int platform_silence_stderr();
void platform_restore_stderr(int token);
