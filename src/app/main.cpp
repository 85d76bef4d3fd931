#include "app/command_line.h"
#include "app/main_sequence.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform_prepare_process(&argc, &argv);
  const RunSettings settings = parse_command_line(argc, argv);
  return run_main_sequence(settings);
}
