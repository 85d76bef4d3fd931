/*
 * Turns one frame's kept detections into a single JSON line and writes it to standard output.
 * format_result_line builds the text with snprintf, each piece starting where the previous one
 * ended. write_result_line formats into a static buffer and hands the finished line to
 * platform_write_line, which writes it in one piece.
 */
#include "output/result_line.h"

#include <cinttypes>
#include <cstdio>

#include "platform/io.h"

size_t format_result_line(char* line, uint32_t frame_index, const CandidateList& candidates,
                          int kept, int32_t frame_width, int32_t frame_height) {
  const float fw = static_cast<float>(frame_width);
  const float fh = static_cast<float>(frame_height);
  // Boxes past kMaxReportedFaces are dropped, so kept 40 prints 32 faces.
  const int faces = kept < kMaxReportedFaces ? kept : kMaxReportedFaces;
  // kMaxResultLine holds the widest line, so no piece is ever cut.
  size_t length = static_cast<size_t>(
      std::snprintf(line, kMaxResultLine, "{\"frame\":%" PRIu32 ",\"faces\":[", frame_index));
  for (int i = 0; i < faces; ++i) {
    const FaceBox& box = candidates.boxes[i];
    // Each face after the first starts with a comma. Positions become fractions of the frame: x
    // 320 in a 640-wide frame prints 0.5000.
    length += static_cast<size_t>(
        std::snprintf(line + length, kMaxResultLine - length,
                      "%s{\"x\":%.4f,\"y\":%.4f,\"w\":%.4f,\"h\":%.4f,\"score\":%.4f}",
                      i == 0 ? "" : ",", static_cast<double>(box.x / fw),
                      static_cast<double>(box.y / fh), static_cast<double>(box.w / fw),
                      static_cast<double>(box.h / fh), static_cast<double>(box.score)));
  }
  length += static_cast<size_t>(std::snprintf(line + length, kMaxResultLine - length, "]}\n"));
  return length;
}

bool write_result_line(uint32_t frame_index, const CandidateList& candidates, int kept,
                       int32_t frame_width, int32_t frame_height) {
  static char line[kMaxResultLine];  // one buffer for the whole run
  const size_t length =
      format_result_line(line, frame_index, candidates, kept, frame_width, frame_height);
  return platform_write_line(kStandardOutput, line, length);
}
