// The child process on Windows: CreateProcessW with three anonymous pipes,
// inheriting those three handles only; a thread keeps its standard error.
#include "process.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "glintbox/client.h"

namespace glintbox {

namespace {

// Caps the standard-error text that read_errors keeps. Older bytes are dropped from the front, so
// the newest 8192 bytes survive.
constexpr std::size_t kKeptErrorBytes = 8192;  // glintbox's line is at most 4096 bytes

// Takes a pointer so it can reset the caller's handle to nullptr. A second call on the same handle
// then closes nothing.
void close_handle(HANDLE* handle) {
  if (*handle != nullptr) CloseHandle(*handle);
  *handle = nullptr;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  // The first call has no output buffer and returns the number of UTF-16 units needed. The second
  // call fills a string of exactly that size.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string narrow(const wchar_t* text) {
  // With a length of -1 the count includes the terminating NUL. So n - 1 characters are kept, and
  // n <= 1 means an empty text.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  return out;
}

std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, hence the cast of &text and
  // the LocalFree below. If the call fails, text stays null and the error number is used instead.
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text != nullptr ? narrow(text) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  // Strips the trailing newline, spaces and period that system messages end with, so the text can
  // sit inside a longer sentence. For example, "The system cannot find the file specified.\r\n"
  // becomes "The system cannot find the file specified".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

// One argument as the C runtime's parser (CommandLineToArgvW) reads it back:
// quoted when needed, backslashes doubled only before a quote.
void append_argument(std::wstring* line, const std::wstring& arg) {
  // Arguments are joined by one space. One without space, tab, newline, vertical tab or quote goes
  // in as is, but an empty one is still quoted so it is not lost.
  if (!line->empty()) line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(arg);
    return;
  }
  line->push_back(L'"');
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      line->append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    line->push_back(arg[i]);
  }
  line->push_back(L'"');
}

}  // namespace

// The caller's thread and error_reader share this object. error_text is touched only under
// error_mutex, and woken is atomic so process_wake can set it while a write or read loop checks
// it.
struct Process {
  HANDLE handle = nullptr;
  DWORD id = 0;
  bool reaped = false;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE errors = nullptr;
  std::atomic<bool> woken{false};
  std::thread error_reader;
  std::mutex error_mutex;
  std::string error_text;

  // Runs on its own thread until ReadFile fails or returns zero bytes, which ends the loop once
  // the pipe's write end is closed.
  void read_errors() {
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(errors, chunk, sizeof chunk, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> lock(error_mutex);
      error_text.append(chunk, n);
      if (error_text.size() > kKeptErrorBytes) {
        error_text.erase(0, error_text.size() - kKeptErrorBytes);
      }
    }
  }
};

// Terminates only a child that was never reaped, then waits, so the error pipe ends and the reader
// thread can be joined. The join comes before the handles close, since read_errors still reads
// errors.
void ProcessDeleter::operator()(Process* process) const {
  if (!process->reaped && process->handle != nullptr) {
    TerminateProcess(process->handle, 1);
    WaitForSingleObject(process->handle, INFINITE);
  }
  if (process->error_reader.joinable()) process->error_reader.join();
  for (HANDLE* h : {&process->handle, &process->input, &process->output, &process->errors}) {
    close_handle(h);
  }
  delete process;
}

ProcessPtr process_start(const std::vector<std::string>& args) {
  std::wstring command_line;
  for (const std::string& a : args) append_argument(&command_line, wide(a));

  ProcessPtr process(new Process);
  // Every pipe end starts inheritable; this side's ends lose inheritance below.
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
  // fail closes only the child's ends. This side's ends live in process, and ProcessDeleter closes
  // them when the throw destroys the ProcessPtr. Every message uses args[0], so args must not be
  // empty.
  auto fail = [&](const std::string& what, DWORD error) {
    for (HANDLE* h : {&child_in, &child_out, &child_err}) close_handle(h);
    return Error("cannot start " + args[0] + ": " + what + system_message(error));
  };
  if (!CreatePipe(&child_in, &process->input, &inheritable, 0) ||
      !CreatePipe(&process->output, &child_out, &inheritable, 0) ||
      !CreatePipe(&process->errors, &child_err, &inheritable, 0)) {
    throw fail("CreatePipe: ", GetLastError());
  }
  // This side's ends stay here.
  for (HANDLE h : {process->input, process->output, process->errors}) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }

  // Only the three ends go to glintbox, also while another thread starts a
  // program of its own.
  HANDLE inherited[3] = {child_in, child_out, child_err};
  SIZE_T list_bytes = 0;
  // This first call only reports the size the list needs. The second builds the list in
  // list_memory, which must outlive CreateProcessW.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_bytes);
  std::string list_memory(list_bytes, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(&list_memory[0]);
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_bytes) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    throw fail("the handle list: ", GetLastError());
  }
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in;
  startup.StartupInfo.hStdOutput = child_out;
  startup.StartupInfo.hStdError = child_err;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info = {};
  // A bare name is looked up as Windows does (the program's folder, the
  // system folders, PATH), with ".exe" added.
  const BOOL started = CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup.StartupInfo, &info);
  // Read right after CreateProcessW, before DeleteProcThreadAttributeList can overwrite the last
  // error.
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!started) {
    // fail runs before either throw, so the child's ends are closed on both paths.
    const Error failure = fail("", error);  // closes glintbox's ends
    // The system's own text is "%1 is not a valid Win32 application".
    if (error == ERROR_BAD_EXE_FORMAT) {
      throw Error("cannot start " + args[0] + ": not a program for this system");
    }
    throw failure;
  }
  // The child now holds its own copies. Closing the parent's copies of the write ends lets
  // ReadFile here see the pipe end when the child exits.
  for (HANDLE* h : {&child_in, &child_out, &child_err}) close_handle(h);
  CloseHandle(info.hThread);
  process->handle = info.hProcess;
  process->id = info.dwProcessId;
  Process* p = process.get();
  // The thread gets the raw pointer. The deleter joins it before deleting the Process, so the
  // pointer stays valid while the thread runs.
  process->error_reader = std::thread([p] { p->read_errors(); });
  return process;
}

// Returns an empty string when the path opens for reading, otherwise a reason. Directories are
// refused before CreateFileW. The share flags let a file that others hold open still count as
// readable.
std::string unreadable_file(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return system_message(GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory, not a file";
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return system_message(GetLastError());
  CloseHandle(file);
  return std::string();
}

// Windows has no fork().
bool process_forked_away(const Process*) { return false; }

bool process_write(Process* process, const std::uint8_t* data, std::size_t bytes) {
  while (bytes > 0 && process->input != nullptr && !process->woken) {
    // WriteFile takes a DWORD count, so a long buffer goes in pieces of at most 2^30 bytes, and a
    // partial write advances data and loops. The result is true only if every byte went out; a
    // closed input or a wake stops early with false.
    const DWORD piece = bytes > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes);
    DWORD n = 0;
    // Fails (ERROR_NO_DATA, ERROR_BROKEN_PIPE) once glintbox has exited,
    // also while waiting for room: stop() ends glintbox.
    if (!WriteFile(process->input, data, piece, &n, nullptr)) return false;
    data += n;
    bytes -= n;
  }
  return bytes == 0;
}

void process_close_input(Process* process) { close_handle(&process->input); }

// Appends the bytes read and returns true. At the pipe's end or on an error it closes output, so
// later calls return false at once. woken is checked only before ReadFile, so a read that is
// already blocked keeps waiting.
bool process_read_output(Process* process, std::string* out, bool interruptible) {
  if (process->output == nullptr || (interruptible && process->woken)) return false;
  char chunk[16384];
  DWORD n = 0;
  // Ends (ERROR_BROKEN_PIPE) when glintbox exits, also when stop() ends it.
  if (ReadFile(process->output, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    out->append(chunk, n);
    return true;
  }
  close_handle(&process->output);
  return false;
}

void process_wake(Process* process) { process->woken = true; }

// Polls with a zero timeout and is true only once the process object is signalled.
bool process_has_exited(Process* process) {
  return WaitForSingleObject(process->handle, 0) == WAIT_OBJECT_0;
}

void process_kill(Process* process) {
  if (!process->reaped) TerminateProcess(process->handle, 1);
}

void process_wait(Process* process) { WaitForSingleObject(process->handle, INFINITE); }

ExitInfo process_reap(Process* process) {
  ExitInfo exit;
  DWORD code = 0;
  // Set before the exit code is read, so the deleter and process_kill stop terminating this
  // process even when the status is lost.
  process->reaped = true;
  if (!GetExitCodeProcess(process->handle, &code)) {
    exit.lost_reason = "its exit status is lost: " + system_message(GetLastError());
    return exit;
  }
  exit.known = true;
  exit.code = static_cast<int>(code);
  return exit;
}

std::string process_error_text(Process* process) {
  // Joining first means the text holds everything the child wrote to its standard error. The join
  // blocks until that pipe ends.
  if (process->error_reader.joinable()) process->error_reader.join();
  std::lock_guard<std::mutex> lock(process->error_mutex);
  return process->error_text;
}

long process_id(const Process* process) { return static_cast<long>(process->id); }

long this_process_id() { return static_cast<long>(GetCurrentProcessId()); }

// No signal names exist here, so the number is only formatted.
std::string signal_name(int signal) { return "signal " + std::to_string(signal); }

}  // namespace glintbox
