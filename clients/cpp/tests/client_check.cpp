// Drives glintbox::Client and glintbox::Detector through one case and prints
// what came back as one JSON object, for tests/process/test_cpp_client.py
// (native, under ThreadSanitizer, and the Windows build under wine), and
// bench/clients.py (the stream case).
//
// usage: client_check lines FILE
//   FILE holds records "FRAME WIDTH HEIGHT LENGTH\n" followed by LENGTH bytes
//   of a line and "\n"; each is read by glintbox::parse_result_line as the
//   answer to frame FRAME of a WIDTH x HEIGHT stream, and one JSON line is
//   printed for it: {"faces":[[x,y,w,h,score],...],"pixels":[[l,t,w,h],...]}
//   or {"refused":KIND,"reason":...,"message":...}.
//
// usage: client_check CASE PROGRAM MODEL WIDTH HEIGHT FRAME_FILE COUNT [KEY=VALUE ...]
//   FRAME_FILE holds one frame, sent COUNT times (-1: until glintbox takes no
//   more); "marked": frames of zeros whose first two bytes are their index
//   (k % 256, k / 256), which glintbox-stand-in's "echo" answer gives back.
//   Client cases:
//   stream      a writing thread and this reading thread, then finish()
//   stop        the same; after 3 results a third thread calls stop()
//   kill        the same; after 3 results glintbox gets SIGKILL from outside (POSIX)
//   wrong-size  a frame one byte short (refused), then COUNT right ones, one at a time
//   destroy     frames written and never read; the client goes out of scope
//   signals     stream, while a timer raises a handled SIGALRM every
//               interval_us (default 500) microseconds (POSIX)
//   fork        one frame through a Client and a Detector each, then fork()
//               twice (POSIX): one child uses and destroys its copies, the
//               other only holds them; the parent then sends 3 more frames
//               to each and ends them while the second child lives
//   Detector cases (KEYs: every_ms, the source's pause before each frame;
//   consume_ms, on_result's pause; stop_after, on_result returns false after
//   that many results, then one frame goes through detect(); throw_at and
//   resize_at, the source throws or resizes its frame at that index):
//   detect      COUNT frames through detect(), then close()
//   every       a stream of COUNT frames, every frame, then close()
//   latest      the same, newest only; each result's lag is the newest
//               frame the source has given (or is giving) minus its index
// This program never touches SIGPIPE; it reports its disposition, mask and
// pending state at the end.
#include <glintbox/client.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Enough digits to read back the same double.
std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

template <typename T, typename Format>
std::string list(const std::vector<T>& items, Format format) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) out += (k ? "," : "") + format(items[k]);
  return out + "]";
}

std::string face_json(const glintbox::Face& f) {
  const glintbox::PixelBox p = f.pixels();
  return "{\"x\":" + number(f.x) + ",\"y\":" + number(f.y) + ",\"w\":" + number(f.w) +
         ",\"h\":" + number(f.h) + ",\"score\":" + number(f.score) + ",\"pixels\":[" +
         std::to_string(p.left) + "," + std::to_string(p.top) + "," + std::to_string(p.width) +
         "," + std::to_string(p.height) + "]}";
}

const char* ending_name(glintbox::Ending ending) {
  switch (ending) {
    case glintbox::Ending::finished:
      return "finished";
    case glintbox::Ending::failed:
      return "failed";
    case glintbox::Ending::stopped:
      return "stopped";
    case glintbox::Ending::bad_output:
      return "bad_output";
  }
  return "?";
}

std::string outcome_json(const glintbox::Outcome& o) {
  return std::string("{\"ending\":\"") + ending_name(o.ending) +
         "\",\"status\":" + std::to_string(o.status) + ",\"signal\":" + std::to_string(o.signal) +
         ",\"line\":" + quoted(o.line) + ",\"kind\":" + quoted(o.refusal.kind_name()) +
         ",\"message\":" + quoted(o.message()) + "}";
}

// The frame an echo answer belongs to, or -1 when it is not one face.
long mark_of(const std::vector<glintbox::Face>& faces) {
  if (faces.size() != 1) return -1;
  return std::lround(faces[0].x * 256) + 256 * std::lround(faces[0].y * 256);
}

void mark(std::vector<std::uint8_t>* frame, long index) {
  (*frame)[0] = static_cast<std::uint8_t>(index % 256);
  (*frame)[1] = static_cast<std::uint8_t>(index / 256 % 256);
}

struct Report {
  std::vector<glintbox::Result> results;
  std::vector<long> lags;      // latest: the newest frame given minus the result's index
  long writes = 0;             // frames write() accepted
  bool refused = false;        // a write() returned false
  double stop_seconds = -1;    // from stop() or the kill to every call having returned
  double first_to_last = 0;    // seconds from the first result to the last (bench/clients.py)
  bool gone = false;           // destroy: glintbox's process id is free afterwards (POSIX)
  std::string error;           // an exception's text
  std::string error_type;      // "Failure", "Error", "invalid_argument", "other"
  std::string outcome = "{}";  // finish()'s or close()'s outcome, or the Failure's, as JSON
  std::string closed = "{}";   // close()'s outcome after a Failure
  std::map<std::string, std::string> extra;  // further keys, as JSON values
};

void print(const Report& r) {
  std::string out = "{\"results\":[";
  for (std::size_t k = 0; k < r.results.size() && k < 10; ++k) {
    if (k) out += ",";
    out += "{\"frame\":" + std::to_string(r.results[k].frame) +
           ",\"index\":" + std::to_string(r.results[k].index) +
           ",\"faces\":" + list(r.results[k].faces, face_json) + "}";
  }
  out +=
      "],\"answered\":" + std::to_string(r.results.size()) + ",\"indexes\":" +
      list(r.results, [](const glintbox::Result& x) { return std::to_string(x.index); }) +
      ",\"marks\":" +
      list(r.results, [](const glintbox::Result& x) { return std::to_string(mark_of(x.faces)); }) +
      ",\"lags\":" + list(r.lags, [](long lag) { return std::to_string(lag); }) +
      ",\"writes\":" + std::to_string(r.writes) + ",\"refused\":" + (r.refused ? "true" : "false") +
      ",\"first_to_last\":" + std::to_string(r.first_to_last) +
      ",\"stop_seconds\":" + std::to_string(r.stop_seconds) +
      ",\"gone\":" + (r.gone ? "true" : "false") + ",\"error\":" + quoted(r.error) +
      ",\"error_type\":" + quoted(r.error_type) + ",\"outcome\":" + r.outcome +
      ",\"closed\":" + r.closed;
  for (const auto& [key, value] : r.extra) out += ",\"" + key + "\":" + value;
#ifndef _WIN32
  struct sigaction action;
  sigaction(SIGPIPE, nullptr, &action);
  sigset_t mask, pending;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigpending(&pending);
  out += std::string(",\"sigpipe\":\"") +
         (action.sa_handler == SIG_DFL   ? "default"
          : action.sa_handler == SIG_IGN ? "ignored"
                                         : "handled") +
         "\",\"sigpipe_blocked\":" + (sigismember(&mask, SIGPIPE) ? "true" : "false") +
         ",\"sigpipe_pending\":" + (sigismember(&pending, SIGPIPE) ? "true" : "false");
#endif
  std::printf("%s}\n", out.c_str());
}

// A writing thread and this reading thread; `after_three` runs once three
// results have come, on a thread of its own.
template <typename Act>
void stream(glintbox::Client& client, const std::vector<std::uint8_t>& frame, bool marked,
            long count, Report* r, Act after_three) {
  std::atomic<long> writes{0};
  std::atomic<bool> refused{false};
  std::thread writer([&] {
    std::vector<std::uint8_t> mine = frame;
    for (long k = 0; count < 0 || k < count; ++k) {
      if (marked) mark(&mine, k);
      if (!client.write(mine.data(), mine.size())) {
        refused = true;
        break;
      }
      ++writes;
    }
    client.end_input();
  });
  std::thread actor;
  Clock::time_point acted;
  glintbox::Result result;
  Clock::time_point first;
  while (client.read(&result)) {
    if (r->results.empty()) first = Clock::now();
    r->first_to_last = std::chrono::duration<double>(Clock::now() - first).count();
    r->results.push_back(result);
    if (r->results.size() == 3) {
      acted = Clock::now();
      actor = std::thread([&] { after_three(client); });
    }
  }
  writer.join();
  if (actor.joinable()) {
    actor.join();
    r->stop_seconds = std::chrono::duration<double>(Clock::now() - acted).count();
  }
  r->writes = writes;
  r->refused = refused;
}

int check_lines(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "client_check: cannot open %s\n", path);
    return 2;
  }
  unsigned long frame = 0;
  int width = 0, height = 0;
  std::size_t length = 0;
  while (file >> frame >> width >> height >> length) {
    file.get();  // the newline after the header
    std::string line(length, '\0');
    file.read(&line[0], static_cast<std::streamsize>(length));
    file.get();  // the newline after the line
    glintbox::Result result;
    glintbox::Refusal refusal;
    if (glintbox::parse_result_line(line, frame, &result, &refusal)) {
      for (glintbox::Face& face : result.faces) {
        face.frame_width = width;
        face.frame_height = height;
      }
      std::printf("{\"faces\":%s,\"pixels\":%s}\n",
                  list(result.faces,
                       [](const glintbox::Face& f) {
                         return "[" + number(f.x) + "," + number(f.y) + "," + number(f.w) + "," +
                                number(f.h) + "," + number(f.score) + "]";
                       })
                      .c_str(),
                  list(result.faces, [](const glintbox::Face& f) {
                    const glintbox::PixelBox p = f.pixels();
                    return "[" + std::to_string(p.left) + "," + std::to_string(p.top) + "," +
                           std::to_string(p.width) + "," + std::to_string(p.height) + "]";
                  }).c_str());
    } else {
      std::printf("{\"refused\":%s,\"reason\":%s,\"message\":%s}\n",
                  quoted(refusal.kind_name()).c_str(), quoted(refusal.reason).c_str(),
                  quoted(refusal.message()).c_str());
    }
  }
  return 0;
}

long option(const std::map<std::string, long>& options, const char* key, long otherwise) {
  const auto found = options.find(key);
  return found == options.end() ? otherwise : found->second;
}

void pause_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The Detector cases; failures are reported, not thrown.
void detector_case(const std::string& which, const glintbox::Options& options,
                   const std::vector<std::uint8_t>& frame, bool marked, long count,
                   const std::map<std::string, long>& keys, Report* r) {
  glintbox::Detector detector(options);
  const long every_ms = option(keys, "every_ms", 0);
  const long consume_ms = option(keys, "consume_ms", 0);
  const long stop_after = option(keys, "stop_after", -1);
  const long throw_at = option(keys, "throw_at", -1);
  const long resize_at = option(keys, "resize_at", -1);
  try {
    if (which == "detect") {
      std::vector<std::uint8_t> mine = frame;
      for (long k = 0; k < count; ++k) {
        if (marked) mark(&mine, k);
        glintbox::Result result;
        result.index = static_cast<unsigned long>(k);
        result.faces = detector.detect(mine);
        r->results.push_back(result);
      }
    } else {
      std::atomic<long> newest{-1};
      long next = 0;
      detector.stream(
          [&](std::vector<std::uint8_t>& given) {
            pause_ms(every_ms);
            if (next == count) return false;
            if (next == throw_at)
              throw std::runtime_error("the source failed at frame " + std::to_string(next));
            given = frame;
            if (next == resize_at) given.pop_back();
            if (marked) mark(&given, next);
            newest = next++;
            return true;
          },
          [&](const glintbox::Result& result) {
            if (which == "latest") r->lags.push_back(newest - static_cast<long>(result.index));
            r->results.push_back(result);
            pause_ms(consume_ms);
            return stop_after < 0 || static_cast<long>(r->results.size()) < stop_after;
          },
          which == "latest" ? glintbox::latest : glintbox::every);
      if (stop_after >= 0) {  // usable after a stream that ended early
        std::vector<std::uint8_t> mine = frame;
        if (marked) mark(&mine, 1000);
        r->extra["after"] = std::to_string(mark_of(detector.detect(mine)));
      }
    }
  } catch (const glintbox::Failure& failure) {
    r->error = failure.what();
    r->error_type = "Failure";
    r->outcome = outcome_json(failure.outcome());
    r->closed = outcome_json(detector.close());  // already thrown: not again
    return;
  } catch (const std::invalid_argument& e) {
    r->error = e.what();
    r->error_type = "invalid_argument";
  } catch (const std::exception& e) {
    r->error = e.what();
    r->error_type = "other";
  }
  r->outcome = outcome_json(detector.close());
}

#ifndef _WIN32
std::atomic<long> g_signals{0};
void count_signal(int) { ++g_signals; }

// fork() with a Client and a Detector running. The first child checks that
// its copies are inert and destroys them; the second holds its copies until
// the parent lets it go, which happens after the parent has ended both.
void fork_case(const glintbox::Options& options, const std::vector<std::uint8_t>& frame,
               Report* r) {
  std::optional<glintbox::Client> client(std::in_place, options);
  std::optional<glintbox::Detector> detector(std::in_place, options);
  std::vector<std::uint8_t> mine = frame;
  glintbox::Result result;
  mark(&mine, 0);
  if (!client->write(mine.data(), mine.size()) || !client->read(&result)) return;
  r->results.push_back(result);
  result.faces = detector->detect(mine);
  r->results.push_back(result);
  // A second thread, as a parent with threads has them while it forks.
  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });

  const pid_t first = fork();
  if (first == 0) {
    alarm(10);  // a hang here ends the child, and the test sees it
    bool inert = !client->write(mine.data(), mine.size()) && !client->read(&result);
    const glintbox::Outcome outcome = client->finish();
    inert = inert && outcome.line.find("not to a child forked from it") != std::string::npos;
    try {
      detector->detect(mine);
      inert = false;
    } catch (const glintbox::Error& e) {
      inert = inert &&
              std::string(e.what()).find("make a new Detector in the child") != std::string::npos;
    }
    client.reset();
    detector.reset();
    _exit(inert ? 0 : 3);
  }
  int status = 0;
  waitpid(first, &status, 0);
  r->extra["first_child"] =
      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));

  int release[2];
  if (pipe(release) != 0) return;
  const pid_t second = fork();
  if (second == 0) {
    alarm(20);
    close(release[1]);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(release[0]);
  for (long k = 1; k <= 3; ++k) {
    mark(&mine, k);
    if (!client->write(mine.data(), mine.size()) || !client->read(&result)) break;
    r->results.push_back(result);
    result.faces = detector->detect(mine);
    r->results.push_back(result);
  }
  r->outcome = outcome_json(client->finish());
  r->closed = outcome_json(detector->close());
  r->extra["second_child_alive"] = waitpid(second, &status, WNOHANG) == 0 ? "true" : "false";
  close(release[1]);
  waitpid(second, &status, 0);
  done = true;
  busy.join();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "lines") return check_lines(argv[2]);
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: client_check lines FILE\n"
                 "       client_check CASE PROGRAM MODEL WIDTH HEIGHT FRAME_FILE COUNT "
                 "[KEY=VALUE ...]\n");
    return 2;
  }
  const std::string which = argv[1];
  glintbox::Options options;
  options.program = argv[2];
  options.model = argv[3];
  options.width = std::atoi(argv[4]);
  options.height = std::atoi(argv[5]);
  const bool marked = std::string(argv[6]) == "marked";
  std::vector<std::uint8_t> frame;
  if (marked) {
    frame.assign(static_cast<std::size_t>(options.width) * options.height * 3, 0);
  } else {
    std::ifstream file(argv[6], std::ios::binary);
    frame.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const long count = std::atol(argv[7]);
  std::map<std::string, long> keys;
  for (int k = 8; k < argc; ++k) {
    const std::string arg = argv[k];
    const std::size_t equals = arg.find('=');
    keys[arg.substr(0, equals)] = std::atol(arg.c_str() + equals + 1);
  }

  Report r;
  try {
    if (which == "detect" || which == "every" || which == "latest") {
      detector_case(which, options, frame, marked, count, keys, &r);
      print(r);
      return 0;
    }
#ifndef _WIN32
    if (which == "fork") {
      fork_case(options, frame, &r);
      print(r);
      return 0;
    }
#endif
    glintbox::Client client(options);
    if (which == "stream") {
      stream(client, frame, marked, count, &r, [](glintbox::Client&) {});
    } else if (which == "stop") {
      stream(client, frame, marked, count, &r, [](glintbox::Client& c) { c.stop(); });
    } else if (which == "kill") {
#ifndef _WIN32
      stream(client, frame, marked, count, &r,
             [](glintbox::Client& c) { kill(static_cast<pid_t>(c.process_id()), SIGKILL); });
#endif
    } else if (which == "signals") {
#ifndef _WIN32
      struct sigaction action = {};
      action.sa_handler = count_signal;  // no SA_RESTART: calls fail with EINTR
      sigaction(SIGALRM, &action, nullptr);
      const long interval = option(keys, "interval_us", 500);
      itimerval timer = {{0, interval}, {0, interval}};
      setitimer(ITIMER_REAL, &timer, nullptr);
      stream(client, frame, marked, count, &r, [](glintbox::Client&) {});
      timer = {};
      setitimer(ITIMER_REAL, &timer, nullptr);
      r.extra["signals"] = std::to_string(g_signals.load());
#endif
    } else if (which == "wrong-size") {
      std::vector<std::uint8_t> short_frame(frame.begin(), frame.end() - 1);
      try {
        client.write(short_frame.data(), short_frame.size());
      } catch (const std::invalid_argument& e) {
        r.error = e.what();
      }
      glintbox::Result result;
      for (long k = 0; k < count && client.write(frame.data(), frame.size()); ++k) {
        ++r.writes;
        if (client.read(&result)) r.results.push_back(result);
      }
    } else if (which == "destroy") {
      for (long k = 0; k < count && client.write(frame.data(), frame.size()); ++k) ++r.writes;
      const long id = client.process_id();
      const Clock::time_point start = Clock::now();
      { glintbox::Client gone(std::move(client)); }
      r.stop_seconds = std::chrono::duration<double>(Clock::now() - start).count();
#ifndef _WIN32
      r.gone = kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
#else
      // Gone, or at least ended: the handle is closed, the process object may linger.
      HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
      r.gone = h == nullptr || WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
      if (h != nullptr) CloseHandle(h);
#endif
      print(r);
      return 0;
    } else {
      std::fprintf(stderr, "client_check: unknown case %s\n", which.c_str());
      return 2;
    }
    r.outcome = outcome_json(client.finish());
  } catch (const std::invalid_argument& e) {
    r.error = e.what();
    r.error_type = "invalid_argument";
  } catch (const glintbox::Error& e) {
    r.error = e.what();
    r.error_type = "Error";
  } catch (const std::exception& e) {
    r.error = e.what();
    r.error_type = "other";
  }
  print(r);
  return 0;
}
