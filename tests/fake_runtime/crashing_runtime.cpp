// Stands in for a runtime with a fault glintbox does not know yet: asked for
// its function table, it dies of the signal that GLINTBOX_TEST_CRASH names
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT), each caused the way a real
// fault causes it rather than raised. Built for Windows too, where the same
// faults arrive as exceptions (and abort() as SIGABRT).
#include <onnxruntime_c_api.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile int g_zero = 0;
volatile int g_seven = 7;
int* volatile g_null = nullptr;

#ifdef _WIN32
void bus_error() {}  // no such fault on Windows: ends in abort() below
#else
void bus_error() {
  // A page of a file that was cut short after it was mapped.
  char path[] = "/tmp/glintbox-bus-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || ftruncate(fd, 4096) != 0) std::abort();
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  unlink(path);
  if (page == MAP_FAILED || ftruncate(fd, 0) != 0) std::abort();
  (void)page[0];
}
#endif

void crash(const char* name) {
  if (std::strcmp(name, "SIGSEGV") == 0) *g_null = 1;
  if (std::strcmp(name, "SIGFPE") == 0) g_zero = g_seven / g_zero;
  if (std::strcmp(name, "SIGILL") == 0) __builtin_trap();
  if (std::strcmp(name, "SIGBUS") == 0) bus_error();
  std::abort();
}

const OrtApi* ORT_API_CALL get_api(uint32_t) NO_EXCEPTION {
  const char* name = std::getenv("GLINTBOX_TEST_CRASH");
  crash(name != nullptr ? name : "SIGABRT");
  return nullptr;
}

const char* ORT_API_CALL get_version_string() NO_EXCEPTION { return "crashing"; }

const OrtApiBase kApiBase = {get_api, get_version_string};

}  // namespace

extern "C" ORT_EXPORT const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
  return &kApiBase;
}
