// File information (Zmodem's ZFILE subpacket, Ymodem's block 0) built and
// read back, and long names cut.
#include "linedrv/engine/file_info.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace corvane::linedrv {
namespace {

TEST(ZfileInfo, BuildsNameNulSizeOctalTimeAndMode) {
  char out[1024];
  // Layout: name, NUL, decimal size, octal time, then 0. That is 8 + 1 + 15 = 24 bytes. A time of
  // -1 is written as 0.
  const size_t n = build_file_info(out, sizeof out, "data.bin", 12345, 01234567);
  EXPECT_EQ(std::string(out, n), std::string("data.bin\0" "12345 1234567 0", 24));
  const size_t none = build_file_info(out, sizeof out, "x", 0, -1);
  EXPECT_EQ(std::string(out, none), std::string("x\0" "0 0 0", 7));
}

TEST(ZfileInfo, LongNameIsCutSoSizeAndTimeFit) {
  char out[1024];
  const std::string name(2000, 'a');
  // A 2000-byte name fills the 1024-byte buffer exactly, and the name is cut so the size and time
  // still parse.
  const size_t n = build_file_info(out, sizeof out, name, 7, 8);
  ASSERT_EQ(n, sizeof out);
  const ReceivedFileInfo info = parse_file_info(reinterpret_cast<uint8_t*>(out), n);
  EXPECT_EQ(info.size, 7);
  EXPECT_EQ(info.utc_seconds, 8);
}

TEST(ZfileInfo, ALongNameKeepsItsExtensionAndWholeCharacters) {
  char out[64];
  std::string name;
  for (int i = 0; i < 40; ++i) name += "\xc3\xa9";
  name += ".txt";
  // 84 bytes of name into 64: the cut keeps ".txt" and drops whole two-byte characters only.
  const size_t n = build_file_info(out, sizeof out, name, 1, 1);
  const ReceivedFileInfo info = parse_file_info(reinterpret_cast<uint8_t*>(out), n);
  EXPECT_EQ(info.name.substr(info.name.size() - 4), ".txt");
  EXPECT_EQ((info.name.size() - 4) % 2, 0u) << "no character cut in two";
  EXPECT_EQ(info.size, 1);
}

TEST(ZfileInfo, ReadsWhatPeersSend) {
  struct Case {
    std::string subpacket;
    std::string name;
    int64_t size;
    int64_t time;
  } cases[] = {
      // What lrzsz sends: more fields and a trailing NUL.
      {std::string("dir/f.txt\0" "300 14574031137 100644 0 1 300\0", 41), "dir/f.txt", 300,
       014574031137},
      {std::string("a\0" "10", 4), "a", 10, -1},     // no time
      {std::string("a\0" "10 0 0", 8), "a", 10, -1},  // zero time
      {std::string("a\0", 2), "a", 0, -1},           // no size
      {"no-nul-at-all", "no-nul-at-all", 0, -1},
      {std::string("a\0" "x12 9", 7), "a", 0, -1},      // not a number
      {std::string("a\0" "4294967296 7", 14), "a", 4294967296LL, 7},  // beyond 32 bits stays visible
  };
  for (const Case& c : cases) {
    const ReceivedFileInfo info =
        parse_file_info(reinterpret_cast<const uint8_t*>(c.subpacket.data()), c.subpacket.size());
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.size, c.size) << c.name;
    // size_given is true only when a digit directly follows the NUL. "x12", a missing size and a
    // missing NUL all give false.
    EXPECT_EQ(info.size_given, c.subpacket.find('\0') != std::string::npos &&
                                   c.subpacket.find('\0') + 1 < c.subpacket.size() &&
                                   std::isdigit(static_cast<unsigned char>(c.subpacket[c.subpacket.find('\0') + 1])))
        << c.name;
    EXPECT_EQ(info.utc_seconds, c.time) << c.name;
  }
}

TEST(ReceivedNameCut, KeepsShortNamesAndCutsLongOnesSafely) {
  EXPECT_EQ(cut_received_name("short.txt"), "short.txt");
  const std::string exact(143, 'x');
  // 143 bytes is the limit, and a name of exactly that length is kept whole.
  EXPECT_EQ(cut_received_name(exact), exact);

  const std::string longer = std::string(300, 'n') + ".tar.gz";
  const std::string cut = cut_received_name(longer);
  // 307 bytes are cut to 143, and only the last extension, ".gz", is kept.
  EXPECT_EQ(cut.size(), 143u);
  EXPECT_EQ(cut.substr(cut.size() - 3), ".gz");

  // A directory part is kept; only the last component's stem shrinks.
  const std::string with_dir = "sub/" + std::string(200, 'q') + ".txt";
  const std::string cut_dir = cut_received_name(with_dir);
  EXPECT_EQ(cut_dir.size(), 143u);
  EXPECT_EQ(cut_dir.substr(0, 4), "sub/");
  EXPECT_EQ(cut_dir.substr(cut_dir.size() - 4), ".txt");

  // Never in the middle of a UTF-8 character: 100 two-byte characters.
  std::string utf8;
  for (int i = 0; i < 100; ++i) utf8 += "\xc3\xa9";
  const std::string cut_utf8 = cut_received_name(utf8);
  // 200 bytes cut to 142, not 143, because byte 143 would split the 72nd character.
  EXPECT_EQ(cut_utf8.size(), 142u);
  EXPECT_NE(static_cast<uint8_t>(cut_utf8.back()), 0xc3);

  // Nothing of the stem would remain: refused.
  EXPECT_EQ(cut_received_name(std::string(150, 'd') + "/" + std::string(10, 'f')), "");
}

}  // namespace
}  // namespace corvane::linedrv
