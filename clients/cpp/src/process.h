// What the client needs from the operating system: one child process with
// pipes on its three standard streams (process_posix.cpp, process_windows.cpp).
// The client serialises the calls: process_write and process_close_input under
// its write lock, process_read_output under its read lock, process_kill and
// process_reap under its process lock; process_wake may come from any thread.
// A child forked (without exec) from the parent that started the process
// lets go of every pipe at once (POSIX); process_forked_away then says so,
// and the client leaves the process alone there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace glintbox {

struct Process;

struct ProcessDeleter {
  void operator()(Process* process) const;
};
using ProcessPtr = std::unique_ptr<Process, ProcessDeleter>;

struct ExitInfo {
  bool known = false;      // false: the status could not be had (lost_reason says why)
  bool signalled = false;  // ended by a signal (POSIX)
  int code = 0;            // the exit status, or the signal number when signalled
  std::string lost_reason;
};

// Starts args[0] (a path, or a name looked up in PATH) with args; throws
// Error naming it and why it cannot be run.
ProcessPtr process_start(const std::vector<std::string>& args);

// "" when path is a file this process can open for reading, else why not.
std::string unreadable_file(const std::string& path);

// Whether this is a child forked from the parent that started the process.
bool process_forked_away(const Process* process);

// Writes every byte. false when the child reads no more, or once
// process_wake was called.
bool process_write(Process* process, const std::uint8_t* data, std::size_t bytes);

void process_close_input(Process* process);

// Appends what the child writes on standard output to *out, at least one byte,
// keeping what it writes on standard error on the side. false at the end of
// its output, or (when interruptible) once process_wake was called.
bool process_read_output(Process* process, std::string* out, bool interruptible);

// Makes blocked and later process_write and interruptible process_read_output
// calls return false.
void process_wake(Process* process);

// Whether the child has ended (without reaping it).
bool process_has_exited(Process* process);

// Ends the child at once (SIGKILL, TerminateProcess), unless it was reaped.
void process_kill(Process* process);

// Waits for the child to end, without reaping it: its id stays its own, so
// that process_kill can never reach another process.
void process_wait(Process* process);

// Reaps the child that process_wait saw end.
ExitInfo process_reap(Process* process);

// The end of what the child wrote on standard error (the last 8 KiB), once
// its output has ended.
std::string process_error_text(Process* process);

long process_id(const Process* process);

// This process's own id.
long this_process_id();

// "SIGKILL" for 9 (POSIX), or the number.
std::string signal_name(int signal);

}  // namespace glintbox
