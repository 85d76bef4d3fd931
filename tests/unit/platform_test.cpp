#include "platform/platform.h"

#include <gtest/gtest.h>

#include "platform/io.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Puts fd on standard input for the test's duration, then puts the old one back.
struct StdinSwap {
  int saved;
  explicit StdinSwap(int fd) : saved(dup(0)) { dup2(fd, 0); }
  ~StdinSwap() {
    dup2(saved, 0);
    close(saved);
  }
};

TEST(EnlargeStdinPipe, APipeGrowsToHoldAFrameAndOtherInputIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int before = fcntl(fds[0], F_GETPIPE_SZ);
  {
    StdinSwap swap(fds[0]);
    platform_enlarge_stdin_pipe(640 * 480 * 3);
  }
  EXPECT_LT(before, 640 * 480 * 3);
  EXPECT_GE(fcntl(fds[0], F_GETPIPE_SZ), 640 * 480 * 3);
  // A frame smaller than the pipe leaves it as it is.
  const int grown = fcntl(fds[0], F_GETPIPE_SZ);
  {
    StdinSwap swap(fds[0]);
    platform_enlarge_stdin_pipe(3);
  }
  EXPECT_EQ(fcntl(fds[0], F_GETPIPE_SZ), grown);
  close(fds[0]);
  close(fds[1]);

  // A regular file on standard input: nothing to do, and it still reads.
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_GE(std::fputs("abc", file), 0);
  std::fflush(file);
  lseek(fileno(file), 0, SEEK_SET);
  {
    StdinSwap swap(fileno(file));
    platform_enlarge_stdin_pipe(640 * 480 * 3);
    char got[4] = {};
    EXPECT_EQ(read(0, got, 3), 3);
    EXPECT_STREQ(got, "abc");
  }
  std::fclose(file);
}

// A reader that pauses is not a failure: on a full non-blocking pipe the
// rest of the line waits until there is room.
TEST(WriteLine, WaitsForASlowReaderOnANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string line(200000, 'x');  // about three pipes' worth
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  EXPECT_TRUE(platform_write_line(fds[1], line.data(), line.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, line);
}

TEST(WriteLine, ReportsAReaderThatWentAway) {
  std::signal(SIGPIPE, SIG_IGN);  // as glintbox does at start-up
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_FALSE(platform_write_line(fds[1], "{}\n", 3));
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

TEST(Environment, RemovesByPrefixAndByNameAndSets) {
  // As the runtime binding uses it: a prefix for a family of switches, names
  // for the others, then one variable set again.
  setenv("ORT_LOAD_CONFIG_FROM_MODEL", "1", 1);
  setenv("ORT_INTRA_OP_NUM_THREADS", "5000", 1);
  setenv("ALLOW_RELEASED_ONNX_OPSET_ONLY", "0", 1);
  setenv("ALLOW_RELEASED_ONNX_OPSET_ONLY_NOT", "1", 1);  // a longer name is another name
  setenv("GLINTBOX_TEST_KEEP", "1", 1);
  setenv("XORT_KEEP", "1", 1);
  setenv("ort_keep", "1", 1);  // POSIX names are case-sensitive
  const char* const names[] = {"ALLOW_RELEASED_ONNX_OPSET_ONLY", "GLINTBOX_TEST_NOT_SET"};
  EXPECT_TRUE(platform_remove_environment("ORT_", names, 2));
  EXPECT_EQ(getenv("ORT_LOAD_CONFIG_FROM_MODEL"), nullptr);
  EXPECT_EQ(getenv("ORT_INTRA_OP_NUM_THREADS"), nullptr);
  EXPECT_EQ(getenv("ALLOW_RELEASED_ONNX_OPSET_ONLY"), nullptr);
  for (const char* kept :
       {"ALLOW_RELEASED_ONNX_OPSET_ONLY_NOT", "GLINTBOX_TEST_KEEP", "XORT_KEEP", "ort_keep"}) {
    EXPECT_STREQ(getenv(kept), "1") << kept;
    unsetenv(kept);
  }
  platform_set_environment("ORT_DISABLE_TELEMETRY", "1");
  EXPECT_STREQ(getenv("ORT_DISABLE_TELEMETRY"), "1");
  unsetenv("ORT_DISABLE_TELEMETRY");
}

}  // namespace
#endif
