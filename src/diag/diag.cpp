#include "diag/diag.h"

#include <cstring>

namespace {

constexpr const char* kPrefix = "glintbox: ";
constexpr const char* kCutMark = "...";

inline bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The line under construction; one byte is always kept for the newline.
struct LineBuilder {
  char* data;
  size_t length;
  bool cut;
};

constexpr size_t kRoom = kMaxDiagnosticLine - 1;

inline bool continues_a_character(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;  // a UTF-8 continuation byte
}

void append(LineBuilder* line, const char* bytes, size_t count) {
  if (line->cut) return;
  const size_t old = line->length;
  if (count <= kRoom - old) {
    std::memcpy(line->data + old, bytes, count);
    line->length += count;
    return;
  }
  // Too long: keep what fits before the mark, ending at a character boundary
  // (the byte after the kept part must not continue a character).
  const size_t mark = std::strlen(kCutMark);
  size_t end = kRoom - mark;
  if (end > old) std::memcpy(line->data + old, bytes, end - old);
  auto byte_at = [&](size_t at) { return at < old ? line->data[at] : bytes[at - old]; };
  while (end > 0 && continues_a_character(byte_at(end))) --end;
  std::memcpy(line->data + end, kCutMark, mark);
  line->length = end + mark;
  line->cut = true;
}

void append_folded(LineBuilder* line, const char* text) {
  const char* p = text;
  while (*p != '\0') {
    if (*p != ' ' && !is_control(*p)) {
      const char* run = p;
      while (*p != '\0' && *p != ' ' && !is_control(*p)) ++p;
      append(line, run, static_cast<size_t>(p - run));
      continue;
    }
    // A run of blanks: kept as it is unless it holds a line break or other
    // control character, then it becomes one space (or nothing at the end).
    const char* run = p;
    bool control = false;
    while (*p == ' ' || (*p != '\0' && is_control(*p))) control |= is_control(*p++);
    if (!control) {
      append(line, run, static_cast<size_t>(p - run));
    } else if (*p != '\0') {
      append(line, " ", 1);
    }
  }
}

[[noreturn]] void end_with(int status, const char* text, const char* detail) {
  static char line[kMaxDiagnosticLine];
  const size_t length = format_diagnostic(line, text, detail);
  diag_end_process(status, line, length);
}

}  // namespace

size_t format_diagnostic(char* data, const char* text, const char* detail) {
  LineBuilder line{data, 0, false};
  append(&line, kPrefix, std::strlen(kPrefix));
  append_folded(&line, text);
  if (detail != nullptr) {
    append(&line, ": ", 2);
    append_folded(&line, detail);
  }
  line.data[line.length++] = '\n';
  return line.length;
}

void exit_invocation_error(const char* text, const char* detail) {
  end_with(kExitInvocationError, text, detail);
}

void exit_fatal(const char* text, const char* detail) {
  end_with(kExitRuntimeFailure, text, detail);
}

void exit_step_failure(const char* step, const char* message) {
  // "<step> failed" is the text, the message the detail. Step names are short
  // constants, far below the buffer's size.
  char text[128];
  const size_t step_length = std::strlen(step);
  const size_t suffix_length = std::strlen(kStepFailedSuffix);
  const size_t kept =
      step_length < sizeof text - suffix_length - 1 ? step_length : sizeof text - suffix_length - 1;
  std::memcpy(text, step, kept);
  std::memcpy(text + kept, kStepFailedSuffix, suffix_length + 1);
  end_with(kExitRuntimeFailure, text, message);
}
