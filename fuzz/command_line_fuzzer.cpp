// Arbitrary argument vectors: either valid RunSettings come back, or the
// process would end with status 1 and exactly one "glintbox: ..." line.
// Accepted settings are checked by properties of the outcome (where the path
// points, the value ranges, what appending one more pair does), never by a
// second copy of the parser's pair loop, which would share its mistakes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "fuzz_exit.h"

namespace {

struct Outcome {
  bool accepted;
  RunSettings settings;  // when accepted
  int status;            // when refused
  std::string line;      // what went to stderr
};

// Runs the parser on args (args[0] is the program name).
Outcome parse(const std::vector<const char*>& args) {
  std::vector<const char*> argv(args);
  argv.push_back(nullptr);
  Outcome outcome{false, RunSettings{}, -1, std::string()};
  fuzz_capture_stderr_reset();
  if (setjmp(g_fuzz_refused) == 0) {
    outcome.settings = parse_command_line(static_cast<int>(args.size()), argv.data());
    outcome.accepted = true;
  } else {
    outcome.status = g_fuzz_exit_status;
  }
  size_t length = 0;
  const char* text = fuzz_captured_stderr(&length);
  outcome.line.assign(text, length);
  return outcome;
}

bool same_settings(const RunSettings& a, const RunSettings& b) {
  return a.model_path == b.model_path && a.frame_width == b.frame_width &&
         a.frame_height == b.frame_height && a.score_threshold == b.score_threshold &&
         a.nms_threshold == b.nms_threshold;
}

void check_refusal(const Outcome& o) {
  require(o.status == 1, "refusal with a status other than 1");
  const std::string& t = o.line;
  require(t.size() > 11 && t.compare(0, 10, "glintbox: ") == 0, "refusal without prefix");
  require(t.back() == '\n', "refusal line not ended");
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    require(c >= 0x20 && c != 0x7f, "control character inside the refusal line");
  }
}

bool strictly_between_0_and_1(float v) { return v > 0.0f && v < 1.0f; }

void check_accepted(const std::vector<const char*>& args, const Outcome& o) {
  const RunSettings& s = o.settings;
  require(o.line.empty(), "accepted settings but wrote to stderr");
  require(s.frame_width >= 1 && s.frame_height >= 1, "frame size below 1");
  require(strictly_between_0_and_1(s.score_threshold), "score threshold outside (0,1)");
  require(strictly_between_0_and_1(s.nms_threshold), "nms threshold outside (0,1)");
  // Borrowed, not copied: the very argument that follows some "--model".
  bool borrowed = false;
  for (size_t k = 2; k < args.size(); ++k) {
    borrowed |= s.model_path == args[k] && std::strcmp(args[k - 1], "--model") == 0;
  }
  require(borrowed, "model_path is not an argument that follows --model");
}

char g_other_model[] = "other.onnx";

// What appending one pair to a fully paired, accepted argv must do: a valid
// pair changes its own field only, a value read back gives the same setting,
// a bad or unknown pair is refused on its own account.
void check_appended_pairs(const std::vector<const char*>& args, const RunSettings& s) {
  struct Change {
    const char* option;
    const char* value;
    RunSettings expected;
  };
  RunSettings score = s, nms = s, width = s, height = s, model = s;
  score.score_threshold = 0.5f;
  nms.nms_threshold = 0.25f;
  width.frame_width = 7;
  height.frame_height = 2147483647;
  model.model_path = g_other_model;
  char width_text[16], height_text[16], score_text[32], nms_text[32];
  std::snprintf(width_text, sizeof width_text, "%d", static_cast<int>(s.frame_width));
  std::snprintf(height_text, sizeof height_text, "%d", static_cast<int>(s.frame_height));
  // Nine significant digits bring any float back unchanged.
  std::snprintf(score_text, sizeof score_text, "%.9g", static_cast<double>(s.score_threshold));
  std::snprintf(nms_text, sizeof nms_text, "%.9g", static_cast<double>(s.nms_threshold));
  const Change accepted[] = {
      // A new value: that field changes, nothing else.
      {"--score", "0.5", score},
      {"--nms", "0.25", nms},
      {"--width", "7", width},
      {"--height", "2147483647", height},
      {"--model", g_other_model, model},
      // The settings' own values written out: nothing changes.
      {"--width", width_text, s},
      {"--height", height_text, s},
      {"--score", score_text, s},
      {"--nms", nms_text, s},
  };
  for (const Change& change : accepted) {
    std::vector<const char*> longer(args);
    longer.push_back(change.option);
    longer.push_back(change.value);
    const Outcome o = parse(longer);
    require(o.accepted && o.line.empty(), "a valid pair appended was refused");
    require(same_settings(o.settings, change.expected),
            "a valid pair appended changed the wrong field");
  }
  const char* refused[][2] = {
      {"--score", "1"}, {"--nms", "nan"}, {"--width", "0"}, {"--height", "8px"}, {"--bogus", "1"},
  };
  for (const auto& pair : refused) {
    std::vector<const char*> longer(args);
    longer.push_back(pair[0]);
    longer.push_back(pair[1]);
    const Outcome o = parse(longer);
    require(!o.accepted, "a bad pair appended was accepted");
    check_refusal(o);
    require(o.line.find(pair[0]) != std::string::npos, "the refusal does not name the bad option");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are the input cut at NUL bytes (an empty piece is an empty argument).
  std::vector<std::string> pieces{"glintbox"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) pieces.push_back(current);
  std::vector<const char*> args;
  for (const std::string& p : pieces) args.push_back(p.c_str());

  const Outcome first = parse(args);
  const Outcome again = parse(args);
  require(
      first.accepted == again.accepted && first.status == again.status && first.line == again.line,
      "the same arguments gave another outcome");
  if (!first.accepted) {
    check_refusal(first);
    return 0;
  }
  require(same_settings(first.settings, again.settings), "the same arguments gave other settings");
  check_accepted(args, first);
  // A last option without a value is ignored: without it, the same settings.
  if (args.size() % 2 == 0) {
    args.pop_back();
    const Outcome trimmed = parse(args);
    require(trimmed.accepted && same_settings(trimmed.settings, first.settings),
            "dropping a dangling last option changed the settings");
  }
  check_appended_pairs(args, first.settings);
  return 0;
}
