// Diagnostics: the one way glintbox reports a problem. Each operation writes
// one line to standard error and ends the process; none returns. Lower layers
// (src/platform) report failures to their callers, which end the process here.
#pragma once

#include <cstddef>

// Exit statuses; 0 is the end of input, returned by the main sequence.
// 1: the invocation cannot work: the command line, the model path or the
//    frame size.
// 2: a failure at run time: the runtime library (missing, unusable, too old
//    or crashing), a step the runtime refused, a model it loads but glintbox
//    cannot use, a failed read or write, or memory run out.
constexpr int kExitInvocationError = 1;
constexpr int kExitRuntimeFailure = 2;

// Every message text glintbox can write, in one place.
constexpr const char* kUsageText =
    "usage: glintbox --model <yunet.onnx> --width <px> --height <px> [--score 0.6] [--nms 0.3]";
constexpr const char* kUnknownArgumentText = "unknown argument";
constexpr const char* kBadWholeNumberText = "expected a positive whole number for";
constexpr const char* kBadFractionText = "expected a number between 0 and 1 for";
constexpr const char* kModelPathTooLongText = "model path is too long";
constexpr const char* kFrameTooLargeText = "the frame is larger than the model's fixed input";
constexpr const char* kRuntimeNotLoadedText = "the onnxruntime library cannot be loaded";
constexpr const char* kRuntimeUnusableText = "this onnxruntime library cannot be used";
constexpr const char* kRuntimeTooOldText =
    "this onnxruntime library is older than the helper was built for";
constexpr const char* kInputNotImageText = "the model input is not an NCHW image";
constexpr const char* kOutOfMemoryText = "out of memory";
constexpr const char* kOutputDoesNotFitText = "the model output does not fit the input";
constexpr const char* kReadFailedText = "reading a frame failed";
constexpr const char* kWriteFailedText = "writing the result line failed";
constexpr const char* kRuntimeCrashedText = "the runtime crashed";
// Shape of a failed runtime step: "<step> failed", then the runtime's message.
constexpr const char* kStepFailedSuffix = " failed";

// A pipe keeps one write of up to 4096 bytes whole, so helpers sharing one
// stderr never mix their lines: every line fits in that, newline included.
constexpr size_t kMaxDiagnosticLine = 4096;

// Formats "glintbox: <text>[: <detail>]\n" into line (kMaxDiagnosticLine
// bytes) and returns its length. detail may be null. Every run of blanks that
// holds a line break or another control character becomes one space (or
// nothing at the end of the text or detail), so a runtime message or an
// argument cannot split the line; a detail too long to fit is cut at a
// character boundary and ends in "...".
size_t format_diagnostic(char* line, const char* text, const char* detail);

// "glintbox: <text>[: <detail>]", status 1. detail may be null.
[[noreturn]] void exit_invocation_error(const char* text, const char* detail);

// "glintbox: <text>[: <detail>]", status 2. detail may be null.
[[noreturn]] void exit_fatal(const char* text, const char* detail = nullptr);

// "glintbox: <step> failed: <message>", status 2: a named step that failed,
// with the message of whatever refused it.
[[noreturn]] void exit_step_failure(const char* step, const char* message);

// Writes the finished line to standard error with one write and ends the
// process with status, skipping exit handlers. Defined in end_process.cpp;
// the fuzz build links its own.
[[noreturn]] void diag_end_process(int status, const char* line, size_t length);
