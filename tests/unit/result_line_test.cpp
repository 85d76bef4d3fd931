/*
 * Tests format_result_line through line_for, which builds each expected line from the bytes the
 * formatter reports writing. The cases cover a frame with no faces, boxes given as fractions of
 * the frame size with four decimals, the 32-face limit and the longest line the buffer must hold.
 */
#include "output/result_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The returned byte count becomes the string length, so the test sees exactly what was written
// into the reused static buffer.
std::string line_for(uint32_t frame_index, const CandidateList& list, int kept, int fw, int fh) {
  static char line[kMaxResultLine];
  return std::string(line, format_result_line(line, frame_index, list, kept, fw, fh));
}

TEST(ResultLine, FrameWithoutFaces) {
  static CandidateList list;
  EXPECT_EQ(line_for(0, list, 0, 640, 480), "{\"frame\":0,\"faces\":[]}\n");
  EXPECT_EQ(line_for(10, list, 0, 640, 480), "{\"frame\":10,\"faces\":[]}\n");
  EXPECT_EQ(line_for(4294967295u, list, 0, 1, 1), "{\"frame\":4294967295,\"faces\":[]}\n");
}

TEST(ResultLine, FacesAsFractionsOfTheFrameWithFourDecimals) {
  static CandidateList list;
  // 64/640 and 48/480 both print 0.1000, and 128/640 and 96/480 print 0.2000.
  list.boxes[0] = {64, 48, 128, 96, 0.91234f};
  // -6.4/640 prints -0.0100, and 700/640 = 1.09375 rounds to 1.0938.
  list.boxes[1] = {-6.4f, 0, 700, 480, 0.5f};  // over the edges: not clamped
  EXPECT_EQ(line_for(7, list, 1, 640, 480),
            "{\"frame\":7,\"faces\":[{\"x\":0.1000,\"y\":0.1000,\"w\":0.2000,\"h\":0.2000,"
            "\"score\":0.9123}]}\n");
  EXPECT_EQ(line_for(7, list, 2, 640, 480),
            "{\"frame\":7,\"faces\":[{\"x\":0.1000,\"y\":0.1000,\"w\":0.2000,\"h\":0.2000,"
            "\"score\":0.9123},{\"x\":-0.0100,\"y\":0.0000,\"w\":1.0938,\"h\":1.0000,"
            "\"score\":0.5000}]}\n");
}

TEST(ResultLine, WritesAtMostThirtyTwoFacesInTheirOrder) {
  static CandidateList list;
  // Over a 1000-wide frame, box i prints x as i/1000, so the 32nd box (i = 31) shows 0.0310.
  for (int i = 0; i < 40; ++i) list.boxes[i] = {static_cast<float>(i), 0, 1, 1, 0.99f - i * 0.01f};
  const std::string line = line_for(1, list, 40, 1000, 1);
  size_t faces = 0;
  for (size_t at = line.find("\"x\":"); at != std::string::npos; at = line.find("\"x\":", at + 1))
    ++faces;
  EXPECT_EQ(faces, 32u);
  EXPECT_NE(line.find("{\"x\":0.0310,"), std::string::npos);   // the 32nd
  EXPECT_EQ(line.find("{\"x\":0.0320,"), std::string::npos);   // the 33rd is left out
  EXPECT_EQ(line.find("\"x\":0.0000,"), line.find("\"x\":"));  // best first
}

// The widest values a float can print still fit the line buffer whole.
TEST(ResultLine, WidestPossibleLineFits) {
  static CandidateList list;
  for (int i = 0; i < 32; ++i)
    list.boxes[i] = {-3.4028235e38f, -3.4028235e38f, 3.4028235e38f, 3.4028235e38f, 1.0f};
  const std::string line = line_for(4294967295u, list, 32, 1, 1);
  EXPECT_LE(line.size(), kWidestLine);
  EXPECT_EQ(line.substr(line.size() - 3), "]}\n");
  EXPECT_NE(line.find("{\"x\":-340282346638528859811704183484516925440.0000,"), std::string::npos);
}

}  // namespace
