// The sample programs' pure pieces: script lines, file filters, the
// progress bar's percentage, the port and directory choices.
#include <gtest/gtest.h>

#include "samples/common/file_filter.h"
#include "samples/common/port_selection.h"
#include "samples/common/progress_form.h"
#include "samples/common/script.h"

namespace corvane::samples {
namespace {

// Each quoted span becomes one word that keeps its blanks, its backslashes and even an empty text,
// while an unclosed quote gives no word list at all, which EXPECT_FALSE reads through the
// optional's bool conversion.
TEST(ScriptWords, QuotesKeepBlanksAndBackslashes) {
  EXPECT_EQ(*split_words(R"(wait-file "C:\Download\A B.ZIP" 10)"),
            QStringList({"wait-file", R"(C:\Download\A B.ZIP)", "10"}));
  // The quoted trailing blank survives, so a script can name the padded port item "Local " exactly
  // as the list holds it.
  EXPECT_EQ(*split_words(R"(choose PortSelection "Local ")"), QStringList({"choose", "PortSelection", "Local "}));
  EXPECT_EQ(*split_words(R"(type "")"), QStringList({"type", ""}));
  EXPECT_FALSE(split_words(R"(wait StatusText "Not Connected)"));
}

TEST(ScriptParse, ReadsEveryKindOfStep) {
  const ParsedScript parsed = parse_script(
      "# a comment\n"
      "click OKBtn\n"
      "choose PortSelection Network-1\n"
      "type 127.0.0.1\n"
      "open /tmp/a.zip\n"
      "expect-box \"Some text\"\n"
      "wait-box \"Some text\" 5\n"
      "wait StatusText \"Not Connected\" 2.5\n"
      "wait LastCommandNum 105\n"
      "wait-shown TransferForm\n"
      "wait-hidden ReceiveForm 90\n"
      "wait-file C:\\Download\\X.ZIP 1024 3\n"
      "check Button1 Disconnect\n"
      "check-enabled SendAFile no\n"
      "sleep 250\n"
      "echo two words\n"
      "\n"
      "screenshot Form1 \"/tmp/a b.png\"\n"
      "quit\n");
  ASSERT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
  ASSERT_EQ(parsed.steps.size(), 17u);
  EXPECT_EQ(parsed.steps[0].kind, StepKind::Click);
  EXPECT_EQ(parsed.steps[0].target, "OKBtn");
  EXPECT_EQ(parsed.steps[0].line, 2);
  EXPECT_EQ(parsed.steps[1].value, "Network-1");
  // Waits take seconds and store milliseconds: "wait-box ... 5" gives 5 * 1000 = 5000.
  EXPECT_EQ(parsed.steps[5].timeout_ms, 5000);
  EXPECT_EQ(parsed.steps[6].target, "StatusText");
  EXPECT_EQ(parsed.steps[6].value, "Not Connected");
  // Fractional seconds are accepted, so 2.5 gives 2500.
  EXPECT_EQ(parsed.steps[6].timeout_ms, 2500);
  // A wait with no time falls back to kDefaultWaitSeconds, again scaled by 1000.
  EXPECT_EQ(parsed.steps[7].timeout_ms, kDefaultWaitSeconds * 1000);
  // For wait-file the path is the target and the byte count is kept as text in value.
  EXPECT_EQ(parsed.steps[10].target, "C:\\Download\\X.ZIP");
  EXPECT_EQ(parsed.steps[10].value, "1024");
  // sleep is already in milliseconds, so 250 stays 250 rather than being scaled.
  EXPECT_EQ(parsed.steps[13].timeout_ms, 250);
  // echo joins all its remaining words into one target with a single blank between them.
  EXPECT_EQ(parsed.steps[14].target, "two words");
  EXPECT_EQ(parsed.steps[15].kind, StepKind::Screenshot);
  EXPECT_EQ(parsed.steps[15].target, "Form1");
  EXPECT_EQ(parsed.steps[15].value, "/tmp/a b.png");
  EXPECT_EQ(parsed.steps[16].kind, StepKind::Quit);
}

// Each case pairs a faulty line with a fragment its error message must contain.
struct BadLine {
  const char* line;
  const char* why;
};

class ScriptParseErrors : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScriptParseErrors, NameTheLineAndTheFault) {
  const ParsedScript parsed = parse_script(QString("click OKBtn\n") + GetParam().line + "\n");
  EXPECT_TRUE(parsed.steps.empty());
  EXPECT_TRUE(parsed.error.startsWith("line 2: ")) << parsed.error.toStdString();
  EXPECT_TRUE(parsed.error.contains(GetParam().why)) << parsed.error.toStdString();
}

// The cases are named by index because the lines hold blanks, quotes and dashes that cannot appear
// in a test name.
INSTANTIATE_TEST_SUITE_P(Lines, ScriptParseErrors,
                         ::testing::Values(BadLine{"press Button1", "unknown step"},
                                           BadLine{"click", "1 word(s) expected"},
                                           BadLine{"click Button1 Button2", "1 word(s) expected"},
                                           BadLine{"wait StatusText", "2 word(s) expected"},
                                           BadLine{"wait StatusText Connected soon", "time in seconds"},
                                           BadLine{"wait StatusText Connected -1", "time in seconds"},
                                           BadLine{"sleep a-while", "milliseconds"},
                                           BadLine{"wait-file X.ZIP big", "size in bytes"},
                                           BadLine{"check-enabled Button2 maybe", "yes or no"},
                                           BadLine{"screenshot Form1", "2 word(s) expected"},
                                           BadLine{"type \"127.0.0.1", "unclosed quote"}),
                         [](const ::testing::TestParamInfo<BadLine>& info) { return "case_" + std::to_string(info.index); });

// Each "description|pattern" pair becomes "description (patterns)", with the semicolons between
// patterns turned into blanks, and an empty string gives no filter at all.
TEST(FileFilter, ClassicPairsBecomeQtNameFilters) {
  EXPECT_EQ(qt_name_filters("ZIP Files|*.ZIP|ALL Files|*.*"), QStringList({"ZIP Files (*.ZIP)", "ALL Files (*.*)"}));
  EXPECT_EQ(qt_name_filters("Text|*.TXT;*.DOC"), QStringList({"Text (*.TXT *.DOC)"}));
  EXPECT_TRUE(qt_name_filters("").isEmpty());
}

struct PercentCase {
  int32_t size, position;
  int percent;
};

class Percent : public ::testing::TestWithParam<PercentCase> {};

TEST_P(Percent, OfPositionWithinSize) {
  EXPECT_EQ(percent_of(GetParam().size, GetParam().position), GetParam().percent);
}

// Sizes of zero or below give 0, positions past the size are held at 100, and the result is
// truncated, not rounded: 999 of 1000 gives 99 and 1 of 3 gives 33.
INSTANTIATE_TEST_SUITE_P(Cases, Percent,
                         ::testing::Values(PercentCase{0, 0, 0}, PercentCase{0, 100, 0}, PercentCase{-5, 3, 0},
                                           PercentCase{1000, 0, 0}, PercentCase{1000, 999, 99},
                                           PercentCase{1000, 1000, 100}, PercentCase{1000, 1001, 100},
                                           PercentCase{3, 1, 33},
                                           // Large files: no overflow of position times 100.
                                           PercentCase{2000000000, 1000000000, 50},
                                           PercentCase{100000000, 99999999, 99}),
                         [](const ::testing::TestParamInfo<PercentCase>& info) {
                           // A minus sign cannot appear in a test name, so a negative size is
                           // written as 0 with a "_negative" suffix, which keeps {-5, 3} apart
                           // from any case with size 0.
                           return "size_" + std::to_string(info.param.size < 0 ? 0 : info.param.size) + "_at_" +
                                  std::to_string(info.param.position) + (info.param.size < 0 ? "_negative" : "");
                         });

// Seventeen ports: index 0 is Local, 1 to 8 are Com-1 to Com-8 and count as serial, 9 to 16 are
// Network-1 to Network-8, and 17 is outside both ranges. Some items keep a trailing blank, so a
// text lookup must match it.
TEST(Choices, PortAndDirectoryItems) {
  const QStringList ports = port_selection_items();
  ASSERT_EQ(ports.size(), 17);
  EXPECT_EQ(ports[0], "Local ");
  EXPECT_EQ(ports[3], "Com-3 ");
  EXPECT_EQ(ports[8], "Com-8");
  EXPECT_EQ(ports[9], "Network-1");
  EXPECT_EQ(ports[16], "Network-8");
  const QStringList dirs = download_dir_items();
  ASSERT_EQ(dirs.size(), 11);
  EXPECT_EQ(dirs.first(), "C:\\DOWNLOAD");
  EXPECT_EQ(dirs.last(), "M:\\DOWNLOAD");
  EXPECT_FALSE(is_serial_item(0));
  EXPECT_TRUE(is_serial_item(1));
  EXPECT_TRUE(is_serial_item(8));
  EXPECT_TRUE(is_network_item(9));
  EXPECT_TRUE(is_network_item(16));
  EXPECT_FALSE(is_network_item(17));
}

}  // namespace
}  // namespace corvane::samples
