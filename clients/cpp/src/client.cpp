// The client's logic, the same on every system: the command line, frame
// sizes, locking, the order of result lines, and outcomes. A line is read by
// result_line.cpp; the child process itself is process_posix.cpp or
// process_windows.cpp.
#include "glintbox/client.h"

#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <utility>

#include "process.h"

namespace glintbox {

namespace {

// The shortest text that reads back as the same double, in any locale.
std::string format_number(double value) {
  char text[64];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t start = text.rfind('\n');
  if (start != std::string::npos) text.erase(0, start + 1);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// What ended glintbox early, when the client ended it while it ran.
enum class Interruption { none, caller, bad_output };

// What finish() returns in a child forked from the parent that started glintbox.
Outcome forked_outcome() {
  Outcome outcome;
  outcome.ending = Ending::failed;
  outcome.status = -1;
  outcome.line =
      "this glintbox belongs to the process that started it, not to a child forked from it";
  return outcome;
}

}  // namespace

std::string Outcome::message() const {
  switch (ending) {
    case Ending::finished:
      return "glintbox finished";
    case Ending::stopped:
      return "glintbox was stopped by the caller";
    case Ending::bad_output:
      return "glintbox wrote a line that is not a result line" +
             (refusal.kind != Refusal::none ? " (" + refusal.message() + ")" : std::string()) +
             ": " + line;
    case Ending::failed:
      break;
  }
  std::string text = signal != 0    ? "glintbox was ended by " + signal_name(signal)
                     : status != -1 ? "glintbox exited with status " + std::to_string(status)
                                    : std::string("glintbox ended");
  if (!line.empty()) text += ": " + line;
  return text;
}

struct Client::State {
  ProcessPtr process;
  int width = 0, height = 0;
  std::size_t frame_bytes = 0;
  std::atomic<bool> stop_requested{false};
  // Frames whose writing began: no line can answer a later one.
  std::atomic<unsigned long> frames_begun{0};

  std::mutex write_mutex;
  bool input_open = true;

  std::mutex read_mutex;
  std::string pending;  // standard output not yet returned by read()
  bool output_ended = false;
  unsigned long lines_read = 0;  // the frame number the next line must have

  std::mutex process_mutex;
  bool reaped = false;
  Interruption interruption = Interruption::none;
  std::string bad_line;
  Refusal refusal;

  // In a forked child nothing here touches glintbox, nor takes a lock that a
  // thread the child does not have may hold.
  bool forked() const { return process_forked_away(process.get()); }

  // Reads a line as the answer to frame number `expected`.
  bool accept(const std::string& line, unsigned long expected, Result* result, Refusal* why) {
    if (!parse_result_line(line, expected, result, why)) return false;
    if (expected >= frames_begun.load()) {
      why->kind = Refusal::wrong_frame;
      why->reason = "a line when no frame was waiting for one";
      return false;
    }
    for (Face& face : result->faces) {
      face.frame_width = width;
      face.frame_height = height;
    }
    return true;
  }

  std::mutex finish_mutex;
  std::optional<Outcome> outcome;

  // Ends glintbox while it runs, for the caller or for a bad line; the first
  // reason is kept. Calls in progress return promptly.
  void interrupt(Interruption why, const std::string& line, const Refusal& refused) {
    stop_requested = true;
    process_wake(process.get());
    std::lock_guard<std::mutex> lock(process_mutex);
    if (reaped || interruption != Interruption::none) return;
    const bool running = !process_has_exited(process.get());
    // A caller stopping a glintbox that ended on its own keeps its outcome.
    if (!running && why == Interruption::caller) return;
    interruption = why;
    bad_line = line;
    refusal = refused;
    if (running) process_kill(process.get());
  }
};

Client::Client(const Options& options) : state_(std::make_unique<State>()) {
  if (options.width < 1 || options.height < 1) {
    throw std::invalid_argument("glintbox: the frame width and height must be at least 1");
  }
  const auto width = static_cast<std::size_t>(options.width);
  const auto height = static_cast<std::size_t>(options.height);
  if (width > std::numeric_limits<std::size_t>::max() / 3 / height) {
    throw std::invalid_argument("glintbox: the frame size does not fit in memory");
  }
  state_->frame_bytes = width * height * 3;
  state_->width = options.width;
  state_->height = options.height;
  std::vector<std::string> args = {options.program.empty() ? "glintbox" : options.program,
                                   "--model",
                                   options.model,
                                   "--width",
                                   std::to_string(options.width),
                                   "--height",
                                   std::to_string(options.height)};
  if (options.score) args.insert(args.end(), {"--score", format_number(*options.score)});
  if (options.nms) args.insert(args.end(), {"--nms", format_number(*options.nms)});
  state_->process = process_start(args);
}

Client::~Client() {
  if (!state_ || state_->forked()) return;
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(state_->finish_mutex);
    finished = state_->outcome.has_value();
  }
  if (!finished) {
    stop();
    finish();
  }
}

Client::Client(Client&& other) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    Client old(std::move(*this));  // stops and reaps the old glintbox
    state_ = std::move(other.state_);
  }
  return *this;
}

std::size_t Client::frame_bytes() const { return state_->frame_bytes; }

bool Client::write(const std::uint8_t* frame, std::size_t bytes) {
  if (bytes != state_->frame_bytes) {
    throw std::invalid_argument("glintbox: a frame is " + std::to_string(state_->frame_bytes) +
                                " bytes (width x height x 3), not " + std::to_string(bytes));
  }
  if (state_->forked()) return false;
  std::lock_guard<std::mutex> lock(state_->write_mutex);
  if (!state_->input_open || state_->stop_requested) return false;
  ++state_->frames_begun;
  if (process_write(state_->process.get(), frame, bytes)) return true;
  // Cut short (glintbox ended, or stop()): no frame may follow the piece
  // that went out, or glintbox would read the rest of this one from it.
  state_->input_open = false;
  process_close_input(state_->process.get());
  return false;
}

void Client::end_input() {
  if (state_->forked()) return;
  std::lock_guard<std::mutex> lock(state_->write_mutex);
  if (!state_->input_open) return;
  state_->input_open = false;
  process_close_input(state_->process.get());
}

bool Client::read(Result* result) {
  if (state_->forked()) return false;
  std::lock_guard<std::mutex> lock(state_->read_mutex);
  for (;;) {
    if (state_->stop_requested) return false;
    const std::size_t newline = state_->pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = state_->pending.substr(0, newline);
      state_->pending.erase(0, newline + 1);
      Refusal refusal;
      if (state_->accept(line, state_->lines_read, result, &refusal)) {
        ++state_->lines_read;
        return true;
      }
      state_->interrupt(Interruption::bad_output, line, refusal);
      return false;
    }
    // A partial line left at the end cannot come from glintbox, which writes
    // each line whole; it is dropped with the process.
    if (state_->output_ended) return false;
    if (!process_read_output(state_->process.get(), &state_->pending, true)) {
      if (!state_->stop_requested) state_->output_ended = true;
    }
  }
}

void Client::stop() {
  if (state_->forked()) return;
  state_->interrupt(Interruption::caller, std::string(), Refusal());
}

Outcome Client::finish() {
  State& s = *state_;
  if (s.forked()) return forked_outcome();
  std::lock_guard<std::mutex> finish_lock(s.finish_mutex);
  if (s.outcome) return *s.outcome;
  end_input();
  {
    // Keeps reading, so that a glintbox with lines still to write can exit.
    std::lock_guard<std::mutex> lock(s.read_mutex);
    while (!s.output_ended) {
      if (!process_read_output(s.process.get(), &s.pending, false)) s.output_ended = true;
    }
    // The lines left for read() are checked now, so the outcome tells of a bad one.
    Result result;
    unsigned long expected = s.lines_read;
    for (std::size_t at = 0, newline; (newline = s.pending.find('\n', at)) != std::string::npos;
         at = newline + 1, ++expected) {
      const std::string line = s.pending.substr(at, newline - at);
      Refusal refusal;
      if (!s.accept(line, expected, &result, &refusal)) {
        std::lock_guard<std::mutex> lock(s.process_mutex);
        if (s.interruption == Interruption::none) {
          s.interruption = Interruption::bad_output;
          s.bad_line = line;
          s.refusal = refusal;
        }
        break;
      }
    }
  }
  process_wait(s.process.get());
  ExitInfo exit;
  Interruption interruption;
  std::string bad_line;
  Refusal refusal;
  {
    std::lock_guard<std::mutex> lock(s.process_mutex);
    exit = process_reap(s.process.get());
    s.reaped = true;
    interruption = s.interruption;
    bad_line = s.bad_line;
    refusal = s.refusal;
  }
  Outcome outcome;
  if (interruption == Interruption::caller) {
    outcome.ending = Ending::stopped;
  } else if (interruption == Interruption::bad_output) {
    outcome.ending = Ending::bad_output;
    outcome.line = bad_line;
    outcome.refusal = refusal;
  } else if (!exit.known) {
    outcome.ending = Ending::failed;
    outcome.status = -1;
    outcome.line = exit.lost_reason;
  } else if (!exit.signalled && exit.code == 0) {
    outcome.ending = Ending::finished;
  } else {
    outcome.ending = Ending::failed;
    outcome.status = exit.signalled ? -1 : exit.code;
    outcome.signal = exit.signalled ? exit.code : 0;
    outcome.line = last_line(process_error_text(s.process.get()));
  }
  if (outcome.ending != Ending::finished && outcome.ending != Ending::failed) {
    outcome.status = exit.known && !exit.signalled ? exit.code : -1;
    outcome.signal = exit.known && exit.signalled ? exit.code : 0;
  }
  s.outcome = outcome;
  return outcome;
}

long Client::process_id() const { return glintbox::process_id(state_->process.get()); }

}  // namespace glintbox
