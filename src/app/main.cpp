#include "app/command_line.h"
#include "app/main_sequence.h"
#include "diag/diag.h"
#include "platform/platform.h"

namespace {

// A crash, which only a faulty runtime or model can cause, ends with one line
// "the runtime crashed: <signal>" and status 2. The lines are formatted now,
// before anything can crash.
void guard_crashes() {
  static char text[kCrashSignalCount][kMaxDiagnosticLine];
  static CrashLines lines;
  for (int i = 0; i < kCrashSignalCount; ++i) {
    lines.length[i] = format_diagnostic(text[i], kRuntimeCrashedText, kCrashSignalNames[i]);
    lines.text[i] = text[i];
  }
  platform_guard_crashes(&lines, kExitRuntimeFailure);
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform_prepare_process(&argc, &argv)) exit_fatal(kOutOfMemoryText);
  guard_crashes();
  const RunSettings settings = parse_command_line(argc, argv);
  return run_main_sequence(settings);
}
