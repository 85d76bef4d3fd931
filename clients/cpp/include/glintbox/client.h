// glintbox::Client: runs glintbox as a helper process and streams frames
// through it. CMake: find_package(glintbox CONFIG REQUIRED) and
// target_link_libraries(app PRIVATE glintbox::client); the package also
// defines GLINTBOX_PROGRAM, the installed glintbox's path, for code that links
// glintbox::client (as a macro) and for CMake code (as a variable and as the
// imported executable glintbox::glintbox).
//
//   glintbox::Client client({GLINTBOX_PROGRAM, "yunet.onnx", 640, 480});
//   std::thread writer([&] {
//     while (next_frame(frame) && client.write(frame.data(), frame.size())) {}
//     client.end_input();
//   });
//   glintbox::Result result;
//   while (client.read(&result)) use(result);
//   writer.join();
//   glintbox::Outcome outcome = client.finish();
//   if (!outcome.ok()) report(outcome.message());
//
// Writing and reading must run at the same time (two threads, as above):
// glintbox answers each frame before it reads the next, so a parent that only
// writes blocks for good once both pipes are full. One frame at a time
// (write, then read its result) works from a single thread.
//
// Threads: write() and end_input() belong to one writing thread, read() to
// one reading thread (concurrent calls of the same kind wait for each other,
// so frames never interleave); stop() may be called from any thread at any
// time; finish() waits for calls in progress to return.
//
// Signals: the parent's signal dispositions are left alone. A write to a
// glintbox that has exited fails instead of raising SIGPIPE (POSIX: SIGPIPE is
// blocked on the writing thread for the write and a SIGPIPE it raised is
// consumed before it is unblocked), so a parent that never heard of SIGPIPE
// survives a glintbox that ends early and gets its status and line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace glintbox {

struct Options {
  // The glintbox to run: a path, or a bare name looked up in PATH; empty
  // means "glintbox" on PATH. GLINTBOX_PROGRAM names the packaged one.
  std::string program;
  std::string model;  // the YuNet ONNX model
  int width = 0;      // every frame is width * height * 3 bytes (BGR)
  int height = 0;
  std::optional<double> score;  // glintbox's defaults (0.6 and 0.3) when empty
  std::optional<double> nms;
};

// One face: left, top, width and height as fractions of the frame, and the
// model's confidence from 0 to 1.
struct Face {
  double x = 0, y = 0, w = 0, h = 0, score = 0;
};

struct Result {
  unsigned long frame = 0;  // counts from 0 in the order frames were written
  std::vector<Face> faces;  // best first
};

enum class Ending {
  finished,    // the input ended and glintbox answered every frame (status 0)
  failed,      // glintbox ended with a non-zero status or a signal; see line
  stopped,     // stop() ended it (whatever status or signal it then ended with)
  bad_output,  // it wrote a line that is not a result line (not glintbox?); it was ended
};

struct Outcome {
  Ending ending = Ending::finished;
  int status = 0;    // the exit status; -1 when ended by a signal or unknown
  int signal = 0;    // the signal that ended it (POSIX), else 0
  std::string line;  // glintbox's own stderr line ("glintbox: ..."), or the bad output line

  bool ok() const { return ending == Ending::finished; }
  // "glintbox exited with status 2: glintbox: loading the model failed: ...",
  // "glintbox was ended by SIGKILL", "glintbox was stopped by the caller", ...
  std::string message() const;
};

// glintbox could not be started: "cannot start PROGRAM: No such file or directory".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Client {
 public:
  // Starts glintbox. Throws Error when it cannot be started and
  // std::invalid_argument for a width or height below 1. Everything glintbox
  // itself refuses (a missing model, a bad score) comes back from finish().
  explicit Client(const Options& options);
  // Stops glintbox unless finish() was called, and reaps it.
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;  // the old glintbox is stopped first
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Bytes in one frame: width * height * 3.
  std::size_t frame_bytes() const;

  // Sends one whole frame. Throws std::invalid_argument, sending nothing, when
  // bytes is not frame_bytes(). false when glintbox takes no more frames: it
  // has ended (finish() says why), or stop() or end_input() was called.
  bool write(const std::uint8_t* frame, std::size_t bytes);

  // No more frames: glintbox answers those it has, then exits.
  void end_input();

  // The next result, in frame order. false at the end of the results (glintbox
  // has ended, or stop() was called); finish() then gives the outcome.
  bool read(Result* result);

  // Ends glintbox now, from any thread: write() and read() return false
  // promptly, and finish() reports Ending::stopped, unless glintbox had
  // already ended on its own, whose outcome is then kept.
  void stop();

  // Ends the input, waits for glintbox to exit, and says how it ended. Lines
  // it wrote that were not read yet stay for read(). Later calls return the
  // same outcome.
  Outcome finish();

  // glintbox's process id (for a watchdog or resource limits).
  long process_id() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Parses one result line ({"frame":N,"faces":[{"x":..,"y":..,"w":..,"h":..,
// "score":..},...]}, a trailing "\r" accepted), independent of the locale.
bool parse_result_line(const std::string& line, Result* result);

}  // namespace glintbox
