#include "diag/diag.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string formatted(const char* text, const char* detail) {
  static char line[kMaxDiagnosticLine];
  return std::string(line, format_diagnostic(line, text, detail));
}

// Runtime messages and echoed arguments can hold line breaks; the diagnostic
// must still be one line.
TEST(Diagnostic, FoldsControlCharactersSoTheLineStaysOne) {
  struct Case {
    const char* detail;
    const char* expected;
  };
  const Case cases[] = {
      {"plain text, two  spaces", "glintbox: t: plain text, two  spaces\n"},
      {"", "glintbox: t: \n"},
      {"ModelProto does not have a graph.\n\n", "glintbox: t: ModelProto does not have a graph.\n"},
      {"indices\n index: 1 Got: 3\n Please fix",
       "glintbox: t: indices index: 1 Got: 3 Please fix\n"},
      {"--mo\ndel", "glintbox: t: --mo del\n"},
      {"a\r\nb\tc\177d\x1b[31m", "glintbox: t: a b c d [31m\n"},
      {"\nleading", "glintbox: t:  leading\n"},
      {"trailing  ", "glintbox: t: trailing  \n"},
      {"trailing \n ", "glintbox: t: trailing\n"},
      {"caf\xc3\xa9", "glintbox: t: caf\xc3\xa9\n"},  // UTF-8 passes unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(formatted("t", c.detail), c.expected) << c.detail;
  EXPECT_EQ(formatted("out of memory", nullptr), "glintbox: out of memory\n");
  EXPECT_EQ(formatted("a\nb", nullptr), "glintbox: a b\n");
}

// One write of at most 4096 bytes is what a pipe keeps whole; a longer detail
// (a model path, a runtime message) is cut, never split across characters.
TEST(Diagnostic, CutsALongDetailToFitOneAtomicWrite) {
  const std::string prefix = "glintbox: model path is too long: ";
  for (size_t length :
       {kMaxDiagnosticLine - prefix.size() - 1, kMaxDiagnosticLine, size_t{5000}, size_t{100000}}) {
    const std::string path(length, 'd');
    const std::string line = formatted("model path is too long", path.c_str());
    ASSERT_LE(line.size(), kMaxDiagnosticLine) << length;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0);
    if (prefix.size() + length + 1 <= kMaxDiagnosticLine) {
      EXPECT_EQ(line, prefix + path + "\n");  // fits exactly: nothing cut
    } else {
      EXPECT_EQ(line.size(), kMaxDiagnosticLine);
      EXPECT_EQ(line.substr(line.size() - 4), "...\n");
    }
  }
  // Two-byte characters: whatever the parity of the cut, no half character.
  for (size_t pad : {0, 1}) {
    std::string detail(pad, 'x');
    for (int i = 0; i < 3000; ++i) detail += "\xc3\xa9";
    const std::string line = formatted("t", detail.c_str());
    ASSERT_LE(line.size(), kMaxDiagnosticLine);
    const std::string kept = line.substr(0, line.size() - 4);  // before "...\n"
    const size_t body = kept.size() - (std::string("glintbox: t: ").size() + pad);
    EXPECT_EQ(body % 2, 0u) << pad;
    EXPECT_EQ(static_cast<unsigned char>(kept.back()), 0xa9u) << pad;
  }
}

}  // namespace
