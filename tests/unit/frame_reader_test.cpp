#include "app/frame_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(FrameByteCount, ComputesWithoutWrapping) {
  size_t bytes = 0;
  ASSERT_TRUE(frame_byte_count(640, 480, &bytes));
  EXPECT_EQ(bytes, 921600u);
  ASSERT_TRUE(frame_byte_count(1, 1, &bytes));
  EXPECT_EQ(bytes, 3u);
  // 2147483647^2 * 3 still fits in 64 bits; it must not wrap to something small.
  ASSERT_TRUE(frame_byte_count(2147483647, 2147483647, &bytes));
  EXPECT_EQ(bytes, size_t{2147483647} * 2147483647u * 3u);
  EXPECT_FALSE(frame_byte_count(0, 5, &bytes));
  EXPECT_FALSE(frame_byte_count(5, -1, &bytes));
}

// Writes the stream into a real pipe in pieces of `piece` bytes with a pause
// between them, like a slow producer, then closes it.
void produce(int fd, const std::vector<uint8_t>& stream, size_t piece) {
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    ASSERT_EQ(write(fd, stream.data() + at, n), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(fd);
}

// (pipe is non-blocking on the reading side: late bytes are waited for,
// not taken for the end of input)
TEST(ReadFrame, AssemblesFramesFromPiecesAndDropsAPartialOne) {
  const size_t frame_bytes = 12;
  std::vector<uint8_t> stream(frame_bytes * 5 / 2);  // two and a half frames
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i);

  for (bool non_blocking : {false, true}) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{12}, size_t{1000}}) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      if (non_blocking) {
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
      }
      std::thread producer(produce, fds[1], std::cref(stream), piece);
      uint8_t frame[frame_bytes];
      EXPECT_TRUE(read_frame(fds[0], frame, frame_bytes)) << piece << non_blocking;
      EXPECT_EQ(std::memcmp(frame, stream.data(), frame_bytes), 0);
      EXPECT_TRUE(read_frame(fds[0], frame, frame_bytes)) << piece << non_blocking;
      EXPECT_EQ(std::memcmp(frame, stream.data() + frame_bytes, frame_bytes), 0);
      EXPECT_FALSE(read_frame(fds[0], frame, frame_bytes)) << piece << non_blocking;
      EXPECT_FALSE(read_frame(fds[0], frame, frame_bytes)) << piece << non_blocking;
      producer.join();
      close(fds[0]);
    }
  }
}

TEST(ReadFrame, EmptyInputEndsAtOnce) {
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t frame[3];
  EXPECT_FALSE(read_frame(fd, frame, sizeof frame));
  close(fd);
}

// A read error is not the end of input: one line, status 2, whatever frames
// were still to come.
TEST(ReadFrameDeathTest, ReadErrorEndsWithItsLine) {
  uint8_t frame[3];
  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  EXPECT_EXIT(read_frame(directory, frame, sizeof frame), testing::ExitedWithCode(2),
              "^glintbox: reading a frame failed: Is a directory\n$");
  close(directory);
  const int write_only = open("/dev/null", O_WRONLY);
  ASSERT_GE(write_only, 0);
  EXPECT_EXIT(read_frame(write_only, frame, sizeof frame), testing::ExitedWithCode(2),
              "^glintbox: reading a frame failed: Bad file descriptor\n$");
  close(write_only);
}

}  // namespace
