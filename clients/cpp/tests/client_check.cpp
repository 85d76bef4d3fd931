// Drives glintbox::Client through one case and prints what came back as one
// JSON object, for tests/process/test_cpp_client.py (native, under
// ThreadSanitizer, and the Windows build under wine).
//
// usage: client_check CASE PROGRAM MODEL WIDTH HEIGHT FRAME_FILE COUNT
//   FRAME_FILE holds one frame, sent COUNT times (-1: until glintbox takes no more).
//   stream      a writing thread and this reading thread, then finish()
//   stop        the same; after 3 results a third thread calls stop()
//   kill        the same; after 3 results glintbox gets SIGKILL from outside (POSIX)
//   wrong-size  a frame one byte short (refused), then COUNT right ones, one at a time
//   destroy     frames written and never read; the client goes out of scope
// This program never touches SIGPIPE; it reports its disposition, mask and
// pending state at the end.
#include <glintbox/client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <signal.h>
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

struct Report {
  std::vector<glintbox::Result> results;
  long writes = 0;             // frames write() accepted
  bool refused = false;        // a write() returned false
  double stop_seconds = -1;    // from stop() or the kill to every call having returned
  double first_to_last = 0;    // seconds from the first result to the last (bench/clients.py)
  bool gone = false;           // destroy: glintbox's process id is free afterwards (POSIX)
  std::string error;           // an exception's text
  std::string outcome = "{}";  // finish()'s outcome as JSON
};

std::string outcome_json(const glintbox::Outcome& o) {
  return std::string("{\"ending\":\"") + ending_name(o.ending) +
         "\",\"status\":" + std::to_string(o.status) + ",\"signal\":" + std::to_string(o.signal) +
         ",\"line\":" + quoted(o.line) + ",\"message\":" + quoted(o.message()) + "}";
}

void print(const Report& r) {
  std::string out = "{\"results\":[";
  for (std::size_t k = 0; k < r.results.size() && k < 10; ++k) {
    if (k) out += ",";
    out += "{\"frame\":" + std::to_string(r.results[k].frame) + ",\"faces\":[";
    for (std::size_t f = 0; f < r.results[k].faces.size(); ++f) {
      const glintbox::Face& face = r.results[k].faces[f];
      char text[200];
      std::snprintf(text, sizeof text,
                    "%s{\"x\":%.6f,\"y\":%.6f,\"w\":%.6f,\"h\":%.6f,\"score\":%.6f}", f ? "," : "",
                    face.x, face.y, face.w, face.h, face.score);
      out += text;
    }
    out += "]}";
  }
  out += "],\"answered\":" + std::to_string(r.results.size()) +
         ",\"writes\":" + std::to_string(r.writes) +
         ",\"refused\":" + (r.refused ? "true" : "false") +
         ",\"first_to_last\":" + std::to_string(r.first_to_last) +
         ",\"stop_seconds\":" + std::to_string(r.stop_seconds) +
         ",\"gone\":" + (r.gone ? "true" : "false") + ",\"error\":" + quoted(r.error) +
         ",\"outcome\":" + r.outcome;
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
void stream(glintbox::Client& client, const std::vector<std::uint8_t>& frame, long count, Report* r,
            Act after_three) {
  std::atomic<long> writes{0};
  std::atomic<bool> refused{false};
  std::thread writer([&] {
    for (long k = 0; count < 0 || k < count; ++k) {
      if (!client.write(frame.data(), frame.size())) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: client_check CASE PROGRAM MODEL WIDTH HEIGHT FRAME_FILE COUNT\n");
    return 2;
  }
  const std::string which = argv[1];
  glintbox::Options options;
  options.program = argv[2];
  options.model = argv[3];
  options.width = std::atoi(argv[4]);
  options.height = std::atoi(argv[5]);
  std::ifstream file(argv[6], std::ios::binary);
  const std::vector<std::uint8_t> frame((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
  const long count = std::atol(argv[7]);

  Report r;
  try {
    glintbox::Client client(options);
    if (which == "stream") {
      stream(client, frame, count, &r, [](glintbox::Client&) {});
    } else if (which == "stop") {
      stream(client, frame, count, &r, [](glintbox::Client& c) { c.stop(); });
    } else if (which == "kill") {
#ifndef _WIN32
      stream(client, frame, count, &r,
             [](glintbox::Client& c) { kill(static_cast<pid_t>(c.process_id()), SIGKILL); });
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
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  print(r);
  return 0;
}
