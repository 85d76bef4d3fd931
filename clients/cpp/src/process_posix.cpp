// The child process on POSIX systems: posix_spawnp with three pipes, and a
// wake pipe that stop() writes to, which every blocking wait also watches.
// Every pipe is close-on-exec, and a child forked without exec closes them
// at once (pthread_atfork), so that only glintbox and this process hold them.
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "glintbox/client.h"

extern char** environ;

namespace glintbox {

namespace {

constexpr std::size_t kKeptErrorBytes = 8192;  // glintbox's line is at most 4096 bytes

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

std::string system_message(int error) {
  char text[256];
  // The GNU strerror_r returns its text; the XSI one fills the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(error, text, sizeof text);
#else
  return strerror_r(error, text, sizeof text) == 0 ? text : "error " + std::to_string(error);
#endif
}

// The processes started and not yet freed, whose pipes a forked child lets
// go of. The lock is also held while a pipe is made or closed, and by fork()
// (pthread_atfork), so a child never sees a pipe half made or half closed.
// Never destroyed: a Client may outlive static destruction (a thread still
// running at exit).
std::mutex& registry_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::vector<Process*>& registry() {
  static std::vector<Process*>* processes = new std::vector<Process*>;
  return *processes;
}

void before_fork() { registry_lock().lock(); }
void after_fork_in_parent() { registry_lock().unlock(); }
void after_fork_in_child();

}  // namespace

struct Process {
  pid_t pid = -1;
  bool reaped = false;
  bool forked_away = false;  // this is a child forked from the parent that started it
  int input = -1;            // glintbox's standard input; non-blocking on this side only
  int output = -1;           // its standard output
  int errors = -1;           // its standard error
  int wake_read = -1;
  int wake_write = -1;
  // glintbox's ends, held here only until it has started
  int child_input = -1, child_output = -1, child_errors = -1;
  std::string error_text;

  int* pipes[8] = {&input,      &output,      &errors,       &wake_read,
                   &wake_write, &child_input, &child_output, &child_errors};

  void close_pipe(int* fd) {
    std::lock_guard<std::mutex> lock(registry_lock());
    close_fd(fd);
  }

  void read_errors() {
    char chunk[4096];
    const ssize_t n = ::read(errors, chunk, sizeof chunk);
    if (n > 0) {
      error_text.append(chunk, static_cast<std::size_t>(n));
      if (error_text.size() > kKeptErrorBytes) {
        error_text.erase(0, error_text.size() - kKeptErrorBytes);
      }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_pipe(&errors);
    }
  }
};

namespace {

// Only async-signal-safe calls: the child of a threaded parent may hold
// locks of threads it does not have.
void after_fork_in_child() {
  for (Process* process : registry()) {
    process->forked_away = true;
    for (int* fd : process->pipes) close_fd(fd);
  }
  registry_lock().unlock();
}

}  // namespace

void ProcessDeleter::operator()(Process* process) const {
  if (!process->reaped && process->pid > 0 && !process->forked_away) {
    kill(process->pid, SIGKILL);
    while (waitpid(process->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(registry_lock());
    for (int* fd : process->pipes) close_fd(fd);
    std::vector<Process*>& all = registry();
    all.erase(std::remove(all.begin(), all.end(), process), all.end());
  }
  delete process;
}

ProcessPtr process_start(const std::vector<std::string>& args) {
  static const int registered =
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  if (registered != 0) {
    throw Error("cannot start " + args[0] + ": pthread_atfork: " + system_message(registered));
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ProcessPtr process(new Process);
  {
    // Close-on-exec everywhere: a program the parent starts later must not
    // keep this side of glintbox's standard input open, or glintbox would
    // never see its end.
    std::lock_guard<std::mutex> lock(registry_lock());
    registry().push_back(process.get());
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
    const bool made = pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 &&
                      pipe2(err, O_CLOEXEC) == 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0;
    const int error = errno;
    process->child_input = in[0];
    process->input = in[1];
    process->output = out[0];
    process->child_output = out[1];
    process->errors = err[0];
    process->child_errors = err[1];
    process->wake_read = wake[0];
    process->wake_write = wake[1];
    if (!made) throw Error("cannot start " + args[0] + ": pipe: " + system_message(error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the child's standard streams.
  posix_spawn_file_actions_adddup2(&actions, process->child_input, 0);
  posix_spawn_file_actions_adddup2(&actions, process->child_output, 1);
  posix_spawn_file_actions_adddup2(&actions, process->child_errors, 2);
  // glintbox starts with no signal blocked and SIGPIPE at its default,
  // whatever the calling thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawnp searches PATH for a bare name, as a shell would; a name with
  // a slash is taken as a path. glibc reports a failed exec here (no shell
  // is tried for a file that is not a program).
  const int rc = posix_spawnp(&process->pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int* fd : {&process->child_input, &process->child_output, &process->child_errors}) {
    process->close_pipe(fd);
  }
  if (rc != 0) {
    process->pid = -1;
    std::string why = system_message(rc);
    struct stat info;
    if (rc == EACCES && stat(argv[0], &info) == 0 && S_ISDIR(info.st_mode)) {
      why += " (a directory, not a program)";
    } else if (rc == EACCES) {
      why += " (not executable here: its mode bits, or a file system mounted noexec)";
    } else if (rc == ENOEXEC) {
      why += " (not a program for this system)";
    } else if (rc == ENOENT && args[0].find('/') == std::string::npos) {
      why += " (not found in PATH)";
    }
    throw Error("cannot start " + args[0] + ": " + why);
  }
  // Non-blocking on this side only (the other end is a file description of
  // its own), so that a write waiting for room also watches the wake pipe.
  fcntl(process->input, F_SETFL, fcntl(process->input, F_GETFL) | O_NONBLOCK);
  return process;
}

std::string unreadable_file(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return system_message(errno);
  if (S_ISDIR(info.st_mode)) return "a directory, not a file";
  // Non-blocking, so that a FIFO does not hold this up.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return system_message(errno);
  close(fd);
  return std::string();
}

bool process_forked_away(const Process* process) { return process->forked_away; }

bool process_write(Process* process, const std::uint8_t* data, std::size_t bytes) {
  if (process->input < 0) return false;
  // SIGPIPE blocked on this thread: a write to a glintbox that has exited
  // raises it as pending here instead of killing the parent, and it is
  // consumed below unless one was pending already (then it is the parent's).
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool written = true;
  bool broken = false;
  while (bytes > 0) {
    const ssize_t n = ::write(process->input, data, bytes);
    if (n > 0) {
      data += n;
      bytes -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{process->input, POLLOUT, 0}, {process->wake_read, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        written = false;
        break;
      }
      if (fds[1].revents != 0) {  // stop()
        written = false;
        break;
      }
      continue;
    }
    broken = n < 0 && errno == EPIPE;
    written = false;
    break;
  }
  if (broken && !was_pending) {
    const timespec now = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return written;
}

void process_close_input(Process* process) { process->close_pipe(&process->input); }

bool process_read_output(Process* process, std::string* out, bool interruptible) {
  while (process->output >= 0) {
    pollfd fds[3] = {{process->output, POLLIN, 0}};
    nfds_t count = 1;
    const nfds_t wake_at = interruptible ? count++ : 0;
    if (interruptible) fds[wake_at] = {process->wake_read, POLLIN, 0};
    const nfds_t errors_at = process->errors >= 0 ? count++ : 0;
    if (errors_at != 0) fds[errors_at] = {process->errors, POLLIN, 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      process->close_pipe(&process->output);  // cannot wait: taken as the end
      break;
    }
    if (wake_at != 0 && fds[wake_at].revents != 0) return false;
    if (errors_at != 0 && fds[errors_at].revents != 0) process->read_errors();
    if (fds[0].revents != 0) {
      char chunk[16384];
      const ssize_t n = ::read(process->output, chunk, sizeof chunk);
      if (n > 0) {
        out->append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      process->close_pipe(&process->output);
    }
  }
  return false;
}

void process_wake(Process* process) {
  const char byte = 1;
  // Non-blocking: once one byte is there, every wait sees it.
  if (::write(process->wake_write, &byte, 1) < 0) {
  }
}

bool process_has_exited(Process* process) {
  siginfo_t info = {};
  // A failure (the parent ignores SIGCHLD, so it was reaped already) counts
  // as ended: its id may belong to another process by now.
  if (waitid(P_PID, static_cast<id_t>(process->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return true;
  }
  return info.si_pid != 0;
}

void process_kill(Process* process) {
  if (!process->reaped && !process->forked_away) kill(process->pid, SIGKILL);
}

void process_wait(Process* process) {
  siginfo_t info = {};
  while (waitid(P_PID, static_cast<id_t>(process->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

ExitInfo process_reap(Process* process) {
  ExitInfo exit;
  int status = 0;
  pid_t r;
  while ((r = waitpid(process->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  process->reaped = true;
  if (r < 0) {
    exit.lost_reason = "its exit status is lost: " + system_message(errno) +
                       (errno == ECHILD ? " (the parent ignores SIGCHLD)" : "");
    return exit;
  }
  exit.known = true;
  exit.signalled = WIFSIGNALED(status);
  exit.code = exit.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  return exit;
}

std::string process_error_text(Process* process) {
  // Its standard error ends when it exits; glintbox writes its line just before.
  while (process->errors >= 0) {
    pollfd fd = {process->errors, POLLIN, 0};
    if (poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    process->read_errors();
  }
  return process->error_text;
}

long process_id(const Process* process) { return static_cast<long>(process->pid); }

long this_process_id() { return static_cast<long>(getpid()); }

std::string signal_name(int signal) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  if (const char* name = sigabbrev_np(signal)) return std::string("SIG") + name;
#endif
  return "signal " + std::to_string(signal);
}

}  // namespace glintbox
