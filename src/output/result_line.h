// The result line: one JSON line per frame, written whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "detect/detect.h"

constexpr int kMaxReportedFaces = 32;

// Room for the longest possible line: 32 faces whose five values all print as
// wide as a float can with "%.4f" (sign, 39 digits, point, 4 decimals).
constexpr size_t kWidestValue = 45;
constexpr size_t kWidestFace =
    sizeof ",{\"x\":,\"y\":,\"w\":,\"h\":,\"score\":}" - 1 + 5 * kWidestValue;
constexpr size_t kWidestLine =
    sizeof "{\"frame\":4294967295,\"faces\":[]}\n" - 1 + kMaxReportedFaces * kWidestFace;
constexpr size_t kMaxResultLine = 16384;
static_assert(kWidestLine < kMaxResultLine, "a result line could be cut");

// Formats {"frame":N,"faces":[...]} and its newline into line (kMaxResultLine
// bytes) with the first min(kept, 32) boxes as fractions of the frame, four
// decimals. Returns the length.
size_t format_result_line(char* line, uint32_t frame_index, const CandidateList& candidates,
                          int kept, int32_t frame_width, int32_t frame_height);

// Formats the line and writes it to standard output with one write, so that
// it arrives at once and helpers sharing one pipe never mix their lines.
// Returns false when it could not be written in full (errno tells why); a
// regular file is then cut back to its last whole line.
bool write_result_line(uint32_t frame_index, const CandidateList& candidates, int kept,
                       int32_t frame_width, int32_t frame_height);
