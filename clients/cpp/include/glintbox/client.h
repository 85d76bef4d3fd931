// glintbox's C++ client: runs glintbox as a helper process and sends frames
// through it. CMake: find_package(glintbox CONFIG REQUIRED) and
// target_link_libraries(app PRIVATE glintbox::client); the package also
// defines GLINTBOX_PROGRAM, the installed glintbox's path, for code that links
// glintbox::client (as a macro) and for CMake code (as a variable and as the
// imported executable glintbox::glintbox). What passes between the client and
// glintbox, and what it checks in every line: the project's docs/protocol.md;
// the whole API beside the Python and Node.js clients': docs/embedding.md.
//
// glintbox::Detector is what most parents want: one frame's faces, or a
// stream of frames (every one, or the newest only for a live source), with
// glintbox's failures thrown as glintbox::Failure:
//
//   glintbox::Detector detector({GLINTBOX_PROGRAM, "yunet.onnx", 640, 480});
//   for (const glintbox::Face& face : detector.detect(frame)) use(face.pixels());
//   detector.stream(next_frame, [](const glintbox::Result& r) { use(r.faces); return true; },
//                   glintbox::latest);
//
// glintbox::Client is the layer beneath: frames written on one thread,
// results read on another, and an Outcome instead of exceptions:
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
// survives a glintbox that ends early and gets its status and line. A signal
// handled while a frame is written does not cut the frame short.
//
// fork() (POSIX): glintbox's pipes are close-on-exec, and a child forked
// without exec lets go of them at once (pthread_atfork), so that glintbox
// still sees its input end when the parent ends it. In the child, a Client or
// Detector made before the fork is inert: its glintbox is the parent's, never
// written to, read, stopped or waited for there (write() and read() return
// false, Detector calls throw Error, destructors only free memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace glintbox {

struct Options {
  // The glintbox to run: a path, or a bare name looked up in PATH; empty
  // means "glintbox" on PATH. GLINTBOX_PROGRAM names the packaged one.
  std::string program;
  std::string model;  // the YuNet ONNX model
  int width = 0;      // every frame is width * height * 3 bytes (BGR)
  int height = 0;
  std::optional<double> score = std::nullopt;  // glintbox's defaults (0.6 and 0.3) when empty
  std::optional<double> nms = std::nullopt;
};

// A box in whole pixels of its frame.
struct PixelBox {
  int left = 0, top = 0, width = 0, height = 0;
};

// One face: left, top, width and height as fractions of the frame (not
// clamped: a box over an edge has a negative x or y, or x + w above 1), and
// the model's confidence from 0 to 1.
struct Face {
  double x = 0, y = 0, w = 0, h = 0, score = 0;
  // The size of the frame the face was read for (0 from parse_result_line).
  int frame_width = 0, frame_height = 0;

  // The box in whole pixels: each fraction times the frame's width or height,
  // rounded half to even as Python's round() (so that every client gives the
  // same box), not clamped to the frame; saturated at the limits of int.
  PixelBox pixels() const;
};

struct Result {
  unsigned long frame = 0;  // the line's frame number: frames written before it, from 0
  unsigned long index = 0;  // the source frame it answers (Detector::stream); else frame
  std::vector<Face> faces;  // best first
};

// Why a line is not a result line (docs/protocol.md, "What a reader must
// refuse"), in the order a reader checks.
struct Refusal {
  enum Kind { none, not_json, missing_key, wrong_type, wrong_frame };
  Kind kind = none;
  std::string reason;  // what is wrong: "'faces' is not an array", ...

  const char* kind_name() const;  // "not JSON", "missing key", "wrong type", "wrong frame"
  std::string message() const;    // "wrong type: 'faces' is not an array"
};

// Reads one result line (its newline removed; a trailing "\r" is ignored) as
// the answer to frame number expected_frame: any JSON object with "frame",
// that number in any JSON form, and "faces", objects with the numbers x, y,
// w, h and score, whatever else it holds. false, with *refusal (when given)
// saying why, for anything else. Numbers are read the same in every locale.
// The faces carry no frame size: set frame_width and frame_height for pixels().
bool parse_result_line(std::string_view line, unsigned long expected_frame, Result* result,
                       Refusal* refusal = nullptr);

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
  Refusal refusal;   // bad_output: why the line was refused

  bool ok() const { return ending == Ending::finished; }
  // "glintbox exited with status 2: glintbox: loading the model failed: ...",
  // "glintbox was ended by SIGKILL", "glintbox was stopped by the caller",
  // "glintbox wrote a line that is not a result line (wrong frame: frame 7
  // where 2 was expected): {...}", ...
  std::string message() const;
};

// glintbox could not be started: "cannot start PROGRAM: No such file or
// directory"; or a Detector was used after close() or in a forked child.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// glintbox failed (Detector): its outcome, with its status or signal and its
// one stderr line, or the line it wrote that is not a result line; what() is
// the outcome's message().
class Failure : public std::runtime_error {
 public:
  explicit Failure(const Outcome& outcome);
  const Outcome& outcome() const noexcept { return *outcome_; }

 private:
  std::shared_ptr<const Outcome> outcome_;  // shared: copying an exception must not throw
};

class Client {
 public:
  // Starts glintbox. Throws Error when it cannot be started (naming the
  // program and why: not found, not executable, not a program for this
  // system) and std::invalid_argument for a width or height below 1.
  // Everything glintbox itself refuses (a missing model, a bad score) comes
  // back from finish().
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
  // has ended (finish() says why), or stop() or end_input() was called. A
  // frame is sent whole or, when glintbox cannot take it, not followed by any
  // other.
  bool write(const std::uint8_t* frame, std::size_t bytes);

  // No more frames: glintbox answers those it has, then exits.
  void end_input();

  // The next result, in frame order, its faces carrying the frame size.
  // false at the end of the results (glintbox has ended, or stop() was
  // called, or it wrote a line that is not the next frame's result line:
  // then it is ended and finish() says Ending::bad_output).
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

// How Detector::stream takes frames from its source.
enum class StreamMode {
  every,   // every frame, answered in order; the source is held back to a few frames ahead
  latest,  // a live source: read as fast as it gives frames, only the newest answered
};
inline constexpr StreamMode every = StreamMode::every;
inline constexpr StreamMode latest = StreamMode::latest;

// One glintbox for frames of one size: the faces of one frame, or results
// for a stream of frames; glintbox's failures thrown as Failure.
//
// Calls take turns (a mutex): detect() from several threads is safe, each
// caller getting its own frame's answer. A stream that ended early in any
// way (on_result returned false or threw, the source threw) leaves the
// Detector usable: the answers of frames already sent are dropped. After
// glintbox failed, every call throws that Failure.
class Detector {
 public:
  // Fills frame (already frame_bytes() long) with the next frame; false at
  // the end of the source.
  using Source = std::function<bool(std::vector<std::uint8_t>& frame)>;
  // Takes one result; false stops the stream.
  using OnResult = std::function<bool(const Result& result)>;

  // Starts glintbox, after checking at once what can be checked here: the
  // size (whole numbers from 1) and that the model file exists and can be
  // read (std::invalid_argument; judging its content is glintbox's job), and
  // that the program is there and can be run (Error naming it and why:
  // never another program in its place). Anything glintbox itself refuses (a
  // damaged model, a score of 1.5) comes as Failure from the first call.
  explicit Detector(const Options& options);
  // close(), a failure not thrown.
  ~Detector();
  Detector(Detector&& other) noexcept;
  Detector& operator=(Detector&& other) noexcept;  // the old one is closed first
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  int width() const;
  int height() const;
  std::size_t frame_bytes() const;  // width * height * 3

  // The faces of one BGR frame, best score first. std::invalid_argument,
  // nothing sent, for a frame that is not frame_bytes() long.
  std::vector<Face> detect(const std::vector<std::uint8_t>& frame);
  std::vector<Face> detect(const std::uint8_t* frame, std::size_t bytes);

  // Takes frames from source and gives on_result a result for each frame
  // answered, its index the source frame's (from 0), until the source ends or
  // on_result returns false. The source is called on a thread of the
  // stream's own, on_result on the calling thread, at the same time; stream()
  // returns once the source's call in progress has returned.
  //
  // every: every frame answered, in order, at most three frames taken ahead
  // of the results given, so a slow on_result holds the source back.
  // latest (cameras): the source is read as fast as it gives frames and only
  // the newest goes to glintbox, one at a time; the others are skipped (the
  // missing indexes). When on_result is called, the source has given at
  // most one frame after the one the result answers, counting a frame it is
  // giving at that moment: an answer that would be older is dropped, and the
  // source is paused until the newest frame's answer is in (with the stand-in
  // at 60 ms a frame and a frame every 10 ms, one result in three frames).
  //
  // A frame the source left at another size throws std::invalid_argument,
  // and the source's own exception is rethrown, each after the results of
  // the frames before it; glintbox's failure throws Failure after the
  // results it gave; on_result's exception is rethrown at once.
  void stream(const Source& source, const OnResult& on_result, StreamMode mode = every);

  // Ends glintbox's input, lets it answer what it has, and reaps it; returns
  // the outcome (Ending::finished). Throws Failure if glintbox failed and no
  // call has thrown that yet; once it has, returns that outcome. Waits for a
  // call in progress on another thread. Later calls return the same outcome;
  // other calls after it throw Error.
  Outcome close();

  // glintbox's process id (for a watchdog or resource limits).
  long process_id() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace glintbox
