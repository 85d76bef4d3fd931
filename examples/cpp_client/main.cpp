// Example: streams raw BGR frames from a file (or "-" for standard input)
// through glintbox, writing on one thread while this one prints the faces of
// each frame.
//
// usage: glintbox_cpp_client [--glintbox BIN] --model M.onnx --width W --height H
//                            [--score S] [--nms N] FRAMES
// BIN defaults to the glintbox installed with the CMake package.
// Prints "frame N: K face(s)" then one line per face: the box as fractions of
// the frame and in pixels. On failure prints "glintbox_cpp_client: <reason>"
// (for glintbox's own failures, its status and stderr line) and exits 1.
#include <glintbox/client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int fail(const std::string& reason) {
  std::fprintf(stderr, "glintbox_cpp_client: %s\n", reason.c_str());
  return 1;
}

int run(const glintbox::Options& options, std::FILE* in) {
  glintbox::Client client(options);
  std::thread writer([&] {
    std::vector<std::uint8_t> frame(client.frame_bytes());
    while (std::fread(frame.data(), 1, frame.size(), in) == frame.size() &&
           client.write(frame.data(), frame.size())) {
    }
    client.end_input();
  });
  glintbox::Result result;
  while (client.read(&result)) {
    std::printf("frame %lu: %zu face(s)\n", result.frame, result.faces.size());
    for (const glintbox::Face& f : result.faces) {
      const glintbox::PixelBox box = f.pixels();
      std::printf(
          "  x=%.4f y=%.4f w=%.4f h=%.4f score=%.4f  pixels: left %d top %d width %d height %d\n",
          f.x, f.y, f.w, f.h, f.score, box.left, box.top, box.width, box.height);
    }
  }
  writer.join();
  const glintbox::Outcome outcome = client.finish();
  return outcome.ok() ? 0 : fail(outcome.message());
}

}  // namespace

int main(int argc, char** argv) {
  glintbox::Options options;
  options.program = GLINTBOX_PROGRAM;
  const char* frames_path = nullptr;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    const bool has_value = k + 1 < argc;
    if (arg == "--glintbox" && has_value) {
      options.program = argv[++k];
    } else if (arg == "--model" && has_value) {
      options.model = argv[++k];
    } else if (arg == "--width" && has_value) {
      options.width = std::atoi(argv[++k]);
    } else if (arg == "--height" && has_value) {
      options.height = std::atoi(argv[++k]);
    } else if (arg == "--score" && has_value) {
      options.score = std::atof(argv[++k]);
    } else if (arg == "--nms" && has_value) {
      options.nms = std::atof(argv[++k]);
    } else if (frames_path == nullptr) {
      frames_path = argv[k];
    } else {
      return fail("unexpected argument: " + arg);
    }
  }
  if (frames_path == nullptr || options.model.empty()) {
    return fail(
        "usage: glintbox_cpp_client [--glintbox BIN] --model M.onnx --width W --height H "
        "[--score S] [--nms N] FRAMES");
  }
  std::FILE* in = std::strcmp(frames_path, "-") == 0 ? stdin : std::fopen(frames_path, "rb");
  if (in == nullptr) return fail(std::string("cannot open ") + frames_path);
  try {
    return run(options, in);
  } catch (const std::exception& e) {  // glintbox cannot be started, or a bad frame size
    return fail(e.what());
  }
}
