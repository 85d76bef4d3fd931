// Arbitrary byte streams handed out in arbitrary read sizes: read_frame must
// yield floor(bytes / frame size) frames with the right contents, then stop;
// a read error instead of the end must end the process with its one line.
//
// Input: [width 1..16][height 1..16][mode][n sizes][n read sizes][stream bytes]
// mode bit 2: the source ends with a read error instead of the end of input.
//
// The reads come from this file's platform_read, linked in place of the
// platform's (the same link-time seam as the fuzz build's process ending).
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/frame_reader.h"
#include "fuzz_exit.h"
#include "platform/io.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t offset;
  const uint8_t* read_sizes;  // each 1..256 after mapping
  size_t read_size_count;
  size_t reads;
  bool fail_at_end;
};

Source g_source;

}  // namespace

ptrdiff_t platform_read(int, void* buffer, size_t wanted) {
  Source* s = &g_source;
  if (s->offset == s->size) {
    if (s->fail_at_end) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  size_t piece = 1;
  if (s->read_size_count > 0) piece = size_t{s->read_sizes[s->reads % s->read_size_count]} + 1;
  ++s->reads;
  const size_t n = std::min({wanted, piece, s->size - s->offset});
  std::memcpy(buffer, s->data + s->offset, n);
  s->offset += n;
  return static_cast<ptrdiff_t>(n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t width = data[0] % 16 + 1;
  const int32_t height = data[1] % 16 + 1;
  const uint8_t mode = data[2];
  const size_t size_count = std::min<size_t>(data[3], size - 4);
  g_source = Source{data + 4 + size_count, size - 4 - size_count, 0, data + 4, size_count, 0,
                    (mode & 4) != 0};

  size_t frame_bytes = 0;
  require(frame_byte_count(width, height, &frame_bytes), "small frame size refused");
  require(frame_bytes == static_cast<size_t>(width) * static_cast<size_t>(height) * 3,
          "wrong frame size");

  // The frame buffer is exactly frame_bytes long, so ASan sees any overrun.
  std::vector<uint8_t> frame(frame_bytes);
  static size_t frames;  // not a local: it must survive the jump back from a refusal
  frames = 0;
  fuzz_capture_stderr_reset();
  if (setjmp(g_fuzz_refused) == 0) {
    while (read_frame(kStandardInput, frame.data(), frame_bytes)) {
      require((frames + 1) * frame_bytes <= g_source.size, "more frames than whole frames sent");
      require(std::memcmp(frame.data(), g_source.data + frames * frame_bytes, frame_bytes) == 0,
              "frame contents differ from the stream");
      ++frames;
    }
    require(!g_source.fail_at_end, "a read error taken for the end of input");
    require(!read_frame(kStandardInput, frame.data(), frame_bytes), "a frame after the end");
  } else {
    // Refused: only by the read error, after every whole frame before it.
    size_t length = 0;
    const char* line = fuzz_captured_stderr(&length);
    require(g_source.fail_at_end, "refused a stream that only ended");
    require(g_fuzz_exit_status == 2, "read error with a status other than 2");
    require(std::strcmp(line, "glintbox: reading a frame failed: Input/output error\n") == 0,
            "wrong line for a read error");
  }
  require(frames == g_source.size / frame_bytes, "fewer frames than whole frames sent");
  return 0;
}
