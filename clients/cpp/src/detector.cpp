// glintbox::Detector on top of Client: one frame's faces, the two streams
// (every frame in order, or the newest only for a live source), failures
// thrown; and a face's box in pixels.
#include <climits>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "glintbox/client.h"
#include "process.h"

namespace glintbox {

namespace {

// The ordered stream takes at most this many frames ahead of the results it
// has given: two keep glintbox busy (one being inferred, the next waiting in
// its input pipe), the third absorbs on_result's jitter; more would only add
// lag. The Python client's window, for the same reasons.
constexpr unsigned long kWindow = 3;

// A fraction of size in whole pixels, rounded half to even as Python's
// round() rounds the same product (a double times an int, exact to the same
// bit), so that the clients give the same boxes.
int whole_pixels(double fraction, int size) {
  const double v = fraction * size;
  double r = std::round(v);  // halves away from zero
  if (std::fabs(v - std::trunc(v)) == 0.5) r = 2.0 * std::round(v / 2.0);
  if (!(r < static_cast<double>(INT_MAX))) return INT_MAX;  // also infinity
  if (!(r > static_cast<double>(INT_MIN))) return INT_MIN;
  return static_cast<int>(r);
}

std::string size_error(std::size_t expected, std::size_t got) {
  return "a frame is " + std::to_string(expected) + " bytes (width x height x 3), not " +
         std::to_string(got);
}

}  // namespace

PixelBox Face::pixels() const {
  return {whole_pixels(x, frame_width), whole_pixels(y, frame_height), whole_pixels(w, frame_width),
          whole_pixels(h, frame_height)};
}

Failure::Failure(const Outcome& outcome)
    : std::runtime_error(outcome.message()), outcome_(std::make_shared<const Outcome>(outcome)) {}

struct Detector::State {
  explicit State(const Options& options) : client(options) {}

  Client client;
  int width = 0, height = 0;
  std::mutex mutex;  // one call at a time
  // Frames a stream sent whose answers were not read: read and dropped
  // before the next frame.
  unsigned long unread = 0;
  std::optional<Outcome> failure;  // glintbox failed: every later call throws it
  bool reported = false;           // a call threw the failure
  std::optional<Outcome> closed;   // close()'s outcome
  long owner = this_process_id();  // the process that made it

  // In a forked child nothing is locked: a thread the child does not have
  // may hold the lock.
  bool forked() const { return this_process_id() != owner; }
  void check_usable() const {
    if (forked()) {
      throw Error(
          "glintbox: this Detector belongs to the process that made it, not to a child forked "
          "from it: make a new Detector in the child");
    }
  }

  // Under mutex: whether frames can go to glintbox; throws its failure, or
  // Error once closed.
  void check_open() {
    if (failure) {
      reported = true;
      throw Failure(*failure);
    }
    if (closed) throw Error("glintbox: the Detector is closed");
  }

  // glintbox took no more frames or gave no more results: how it ended,
  // thrown. Its end before the Detector ended its input is a failure
  // whatever its status.
  [[noreturn]] void fail() {
    Outcome outcome = client.finish();
    if (outcome.ok()) {
      outcome.ending = Ending::failed;
      if (outcome.line.empty()) outcome.line = "it ended before its input did";
    }
    failure = outcome;
    reported = true;
    throw Failure(outcome);
  }

  void drop_unread() {
    for (Result dropped; unread > 0; --unread) {
      if (!client.read(&dropped)) fail();
    }
  }

  void ordered(const Source& source, const OnResult& on_result);
  void live(const Source& source, const OnResult& on_result);
};

Detector::Detector(const Options& options) {
  if (options.width < 1 || options.height < 1) {
    throw std::invalid_argument("glintbox: the frame width and height must be at least 1, not " +
                                std::to_string(options.width) + " x " +
                                std::to_string(options.height));
  }
  const std::string why = unreadable_file(options.model);
  if (!why.empty()) {
    throw std::invalid_argument("glintbox: cannot read the model file " + options.model + ": " +
                                why);
  }
  state_ = std::make_unique<State>(options);
  state_->width = options.width;
  state_->height = options.height;
}

Detector::~Detector() {
  if (!state_ || state_->forked()) return;
  try {
    close();
  } catch (const std::exception&) {  // a failure nobody asked about
  }
}

Detector::Detector(Detector&& other) noexcept = default;

Detector& Detector::operator=(Detector&& other) noexcept {
  if (this != &other) {
    Detector old(std::move(*this));  // closes the old glintbox
    state_ = std::move(other.state_);
  }
  return *this;
}

int Detector::width() const { return state_->width; }
int Detector::height() const { return state_->height; }
std::size_t Detector::frame_bytes() const { return state_->client.frame_bytes(); }
long Detector::process_id() const { return state_->client.process_id(); }

std::vector<Face> Detector::detect(const std::vector<std::uint8_t>& frame) {
  return detect(frame.data(), frame.size());
}

std::vector<Face> Detector::detect(const std::uint8_t* frame, std::size_t bytes) {
  State& s = *state_;
  if (bytes != frame_bytes()) {
    throw std::invalid_argument("glintbox: " + size_error(frame_bytes(), bytes));
  }
  s.check_usable();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.check_open();
  s.drop_unread();
  Result result;
  if (!s.client.write(frame, bytes) || !s.client.read(&result)) s.fail();
  return std::move(result.faces);
}

void Detector::stream(const Source& source, const OnResult& on_result, StreamMode mode) {
  State& s = *state_;
  s.check_usable();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.check_open();
  s.drop_unread();
  if (mode == StreamMode::latest) {
    s.live(source, on_result);
  } else {
    s.ordered(source, on_result);
  }
}

// Every frame in order: a thread takes frames from the source and writes
// them, at most kWindow ahead of the results given; this thread reads.
void Detector::State::ordered(const Source& source, const OnResult& on_result) {
  std::mutex m;
  std::condition_variable changed;
  unsigned long sent = 0, given = 0;  // frames written whole, results given
  bool stop = false, taken_all = false, write_failed = false;
  std::exception_ptr source_error;
  const std::size_t bytes = client.frame_bytes();

  std::thread writer([&] {
    std::vector<std::uint8_t> frame(bytes);
    for (unsigned long index = 0;; ++index) {
      {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return stop || sent - given < kWindow; });
        if (stop) break;
      }
      try {
        frame.resize(bytes);
        if (!source(frame)) break;
        if (frame.size() != bytes) {
          throw std::invalid_argument("glintbox: frame " + std::to_string(index) +
                                      " of the source: " + size_error(bytes, frame.size()));
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(m);
        source_error = std::current_exception();
        break;
      }
      {
        std::lock_guard<std::mutex> lock(m);
        if (stop) break;  // the consumer left while the source gave it
      }
      const bool written = client.write(frame.data(), bytes);
      std::lock_guard<std::mutex> lock(m);
      if (!written) {
        write_failed = true;
        break;
      }
      ++sent;
      changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(m);
    taken_all = true;
    changed.notify_all();
  });

  // Ends the writer, and counts the answers this stream leaves unread.
  auto finish_writer = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
      changed.notify_all();
    }
    writer.join();
    unread = sent - given;
  };
  bool glintbox_ended = false;
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return sent > given || taken_all; });
        if (sent == given) break;  // taken_all: every frame sent was answered
      }
      Result result;
      if (!client.read(&result)) {
        glintbox_ended = true;
        break;
      }
      {
        std::lock_guard<std::mutex> lock(m);
        result.index = given++;
        changed.notify_all();
      }
      if (!on_result(result)) break;
    }
  } catch (...) {
    finish_writer();
    throw;
  }
  finish_writer();
  if (glintbox_ended || write_failed) fail();
  if (source_error) std::rethrow_exception(source_error);
}

// The newest frame only, one in flight: a taker thread reads the source as
// fast as it gives frames and keeps the newest; a sender thread sends it and
// reads its answer; this thread gives each answer unless it would be more
// than one frame behind, and then holds the taker until the newest frame's
// answer is in (clients/python/glintbox/_live.py, the same design).
void Detector::State::live(const Source& source, const OnResult& on_result) {
  std::mutex m;
  std::condition_variable changed;
  const std::size_t bytes = client.frame_bytes();
  std::vector<std::uint8_t> newest(bytes);  // taken, not yet sent
  bool have_newest = false;
  long newest_index = -1;
  long giving = -1;   // the index of the frame the source is giving now, or -1
  bool hold = false;  // the taker waits while the newest frame's answer is awaited
  bool in_flight = false;
  long in_flight_index = -1;
  std::optional<Result> answered;  // the newest answer not yet given
  bool stop = false, taken_all = false, sender_done = false, glintbox_ended = false;
  std::exception_ptr source_error;

  // An answer for frame index would be more than one frame behind: the frame
  // the source is giving counts as given.
  auto stale = [&](long index) { return index < (giving >= 0 ? giving : newest_index) - 1; };

  std::thread taker([&] {
    std::vector<std::uint8_t> frame(bytes);
    for (long index = 0;; ++index) {
      {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return stop || !hold; });
        if (stop) break;
        giving = index;
        changed.notify_all();
      }
      try {
        frame.resize(bytes);
        if (!source(frame)) break;
        if (frame.size() != bytes) {
          throw std::invalid_argument("glintbox: frame " + std::to_string(index) +
                                      " of the source: " + size_error(bytes, frame.size()));
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(m);
        source_error = std::current_exception();
        break;
      }
      std::lock_guard<std::mutex> lock(m);
      giving = -1;
      if (stop) break;
      newest.swap(frame);  // the frame replaced is skipped
      have_newest = true;
      newest_index = index;
      changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(m);
    giving = -1;
    taken_all = true;
    changed.notify_all();
  });

  std::thread sender([&] {
    std::vector<std::uint8_t> frame(bytes);
    for (;;) {
      long index;
      {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return stop || have_newest || taken_all; });
        if (stop || !have_newest) break;
        frame.swap(newest);
        have_newest = false;
        index = newest_index;
        in_flight = true;
        in_flight_index = index;
        changed.notify_all();
      }
      // One frame in flight: a second one queued behind it would be older
      // than the newest by the time it is answered.
      Result result;
      const bool answered_now = client.write(frame.data(), bytes) && client.read(&result);
      std::lock_guard<std::mutex> lock(m);
      in_flight = false;
      if (!answered_now) {
        glintbox_ended = true;
        break;
      }
      result.index = static_cast<unsigned long>(index);
      answered = std::move(result);  // an answer not given yet is replaced by a newer one
      changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(m);
    sender_done = true;
    changed.notify_all();
  });

  auto finish_threads = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
      changed.notify_all();
    }
    sender.join();  // after one answer at most: glintbox is reading or answering its frame
    taker.join();   // once the source's call in progress returns
  };
  try {
    for (;;) {
      Result result;
      bool fresh = false;
      {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
          if (answered) {
            result = std::move(*answered);
            answered.reset();
            fresh = !stale(static_cast<long>(result.index));
            hold = !fresh;  // stale: hold the taker until the newest frame's answer is in
            changed.notify_all();
            if (fresh) break;
            continue;
          }
          if (sender_done) break;
          if (in_flight && !hold && stale(in_flight_index)) {
            hold = true;
            changed.notify_all();
          }
          changed.wait(lock);
        }
      }
      if (!fresh || !on_result(result)) break;
    }
  } catch (...) {
    finish_threads();
    throw;
  }
  finish_threads();
  if (glintbox_ended) fail();
  if (source_error) std::rethrow_exception(source_error);
}

Outcome Detector::close() {
  State& s = *state_;
  s.check_usable();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.closed) return *s.closed;
  Outcome outcome = s.failure ? *s.failure : s.client.finish();
  s.closed = outcome;
  if (!outcome.ok()) {
    s.failure = outcome;
    if (!s.reported) {
      s.reported = true;
      throw Failure(outcome);
    }
  }
  return outcome;
}

}  // namespace glintbox
