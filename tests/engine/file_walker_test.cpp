// The file list walker: items and separators, wildcards, folders passed
// over, descent of at most nine levels, relative and drive-letter items.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "linedrv/engine/file_walker.h"
#include "tests/linedrv/test_support.h"

namespace corvane::linedrv {
namespace {

using corvane::linedrv::testing::ScopedEnv;
using corvane::linedrv::testing::ScratchDir;

// Builds a walker over the list and gathers every full_name() until next() answers false. The
// tests compare the result with an exact vector, so they check the walker's order as well as its
// set of names.
std::vector<std::string> walk(const std::string& list, bool descend) {
  FileListWalker w(list, descend);
  std::vector<std::string> names;
  while (w.next()) names.push_back(w.full_name());
  return names;
}

// Each test gets a fresh scratch tree: two files named by case (a.txt, B.TXT), c.log, a dot file,
// a folder whose name matches *.txt, and two nested levels under sub.
class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    dir.write("a.txt", "abc");
    dir.write("B.TXT", "B");
    dir.write("c.log", "c");
    dir.write(".hidden.txt", "h");
    std::filesystem::create_directories(root + "/match.txt");  // a folder the pattern matches
    std::filesystem::create_directories(root + "/sub/inner");
    dir.write("sub/d.txt", "d");
    dir.write("sub/inner/e.txt", "e");
    // The working directory is saved because a test below changes it. TearDown puts it back, so
    // later tests do not resolve relative paths inside a removed scratch folder.
    old_cwd = std::filesystem::current_path();
  }
  void TearDown() override { std::filesystem::current_path(old_cwd); }
  ScratchDir dir;
  std::string root;
  std::filesystem::path old_cwd;
};

TEST_F(WalkerTest, WildcardsMatchAsTheShellDoesAndPassOverFolders) {
  const std::string r = root + "/";
  // Matching is case sensitive. *.txt leaves out B.TXT, the dot file and the folder match.txt.
  EXPECT_EQ(walk(r + "*.txt", false), (std::vector<std::string>{r + "a.txt"}));
  EXPECT_EQ(walk(r + "*.TXT", false), (std::vector<std::string>{r + "B.TXT"}));
  // The expected names are in byte order: 'B' (0x42) comes before 'a' (0x61).
  EXPECT_EQ(walk(r + "?.*", false), (std::vector<std::string>{r + "B.TXT", r + "a.txt", r + "c.log"}));
  EXPECT_EQ(walk(r + ".*", false), (std::vector<std::string>{r + ".hidden.txt"}));
  // A bare * lists files only: it leaves out the dot file and the folders sub and match.txt.
  EXPECT_EQ(walk(r + "*", false), (std::vector<std::string>{r + "B.TXT", r + "a.txt", r + "c.log"}));
  // A plain name finds its file whatever the letter case, and shows the real name.
  EXPECT_EQ(walk(r + "b.txt", false), (std::vector<std::string>{r + "B.TXT"}));
  // A plain name that names a folder yields nothing, not the folder.
  EXPECT_EQ(walk(r + "match.txt", false), std::vector<std::string>{});
}

TEST_F(WalkerTest, ItemsAreSeparatedByAnyRunOfSpacesCommasSemicolonsAndTabs) {
  const std::string r = root + "/";
  // A wildcard item that matches nothing drops out without a trace. The trailing newline does not
  // become part of c.log's name.
  EXPECT_EQ(walk("  " + r + "a.txt,, ;\t" + r + "nothing*.x;" + r + "c.log\n", false),
            (std::vector<std::string>{r + "a.txt", r + "c.log"}));
  EXPECT_TRUE(walk("", false).empty());
  EXPECT_TRUE(walk(" ,; ", false).empty());
}

TEST_F(WalkerTest, RelativeItemsKeepTheirFolderPartAndItsSeparators) {
  // Relative items resolve against the scratch root from here on.
  std::filesystem::current_path(root);
  EXPECT_EQ(walk("sub\\*.txt", false), (std::vector<std::string>{"sub\\d.txt"}));
  EXPECT_EQ(walk("sub\\*.txt", true), (std::vector<std::string>{"sub\\d.txt", "sub\\inner\\e.txt"}));
  EXPECT_EQ(walk("sub/*.txt", true), (std::vector<std::string>{"sub/d.txt", "sub/inner/e.txt"}));
  // The folder part stays exactly as written, doubled backslash and case included. Only the file
  // name is replaced by its real spelling.
  EXPECT_EQ(walk("SUB\\\\Inner\\E.TXT", false), (std::vector<std::string>{"SUB\\\\Inner\\e.txt"}));
  EXPECT_EQ(walk("*.log", false), (std::vector<std::string>{"c.log"}));

  // path() gives the host form with '/', and size() gives the length in bytes: "d" is 1 and "abc"
  // is 3.
  FileListWalker w("sub\\d.txt a.txt", false);
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.path(), "sub/d.txt");
  EXPECT_EQ(w.size(), 1);
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.path(), "a.txt");
  EXPECT_EQ(w.size(), 3);
  // A used-up walker keeps answering false.
  EXPECT_FALSE(w.next());
  EXPECT_FALSE(w.next());
}

TEST_F(WalkerTest, DescentReachesNineLevelsBelowTheItemsFolderAndNoMore) {
  std::string path = root + "/deep";
  std::vector<std::string> expected;
  std::filesystem::create_directories(path);
  dir.write("deep/f.txt", "0");
  expected.push_back(path + "/f.txt");
  std::string rel = "deep";
  for (int level = 1; level <= 12; ++level) {
    rel += "/l" + std::to_string(level);
    std::filesystem::create_directories(root + "/" + rel);
    dir.write(rel + "/f.txt", std::to_string(level));
    // Levels 1 to 9 plus deep itself make ten expected files. Levels 10 to 12 must not appear, and
    // the parent's file comes before those deeper down.
    if (level <= 9) expected.push_back(root + "/" + rel + "/f.txt");
  }
  EXPECT_EQ(walk(path + "/*.txt", true), expected);
  EXPECT_EQ(walk(path + "/*.txt", false), std::vector<std::string>{expected.front()});
}

TEST_F(WalkerTest, DriveLetterItemsMapToTheDrivesFolder) {
  ScratchDir drives;
  ScopedEnv env;
  env.set("CORVANE_ROOT", drives.path());
  // Clearing this leaves C: mapped to the c folder under CORVANE_ROOT, as the path() check below
  // shows.
  env.set("CORVANE_DRIVE_C", std::nullopt);
  std::filesystem::create_directories(drives.path() + "/c/Files");
  drives.write("c/Files/x.bin", "xx");
  drives.write("c/top.bin", "t");
  EXPECT_EQ(walk("C:\\FILES\\*.bin", false), (std::vector<std::string>{"C:\\FILES\\x.bin"}));
  EXPECT_EQ(walk("c:\\files\\X.BIN", false), (std::vector<std::string>{"c:\\files\\x.bin"}));
  // "C:" with no separator means the top of the drive folder, and the name keeps that form.
  EXPECT_EQ(walk("C:*.bin", false), (std::vector<std::string>{"C:top.bin"}));
  // Folders found during descent show their real case (Files), unlike a folder typed into the
  // item.
  EXPECT_EQ(walk("C:\\*.bin", true), (std::vector<std::string>{"C:\\top.bin", "C:\\Files\\x.bin"}));
  FileListWalker w("C:\\FILES\\*.bin", false);
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.path(), drives.path() + "/c/Files/x.bin");
}

TEST_F(WalkerTest, TheFilesTimeIsItsLocalWallClockTime) {
  const std::string file = dir.file("a.txt");
  // UTIME_OMIT leaves the access time as it is; only the modification time is set.
  const timespec times[2] = {{0, UTIME_OMIT}, {805544430, 0}};  // 1995-07-12 10:20:30 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  FileListWalker w(file, false);
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.time(), engine_time_from_utc(805544430));
  const WallTime expected = wall_time(w.time());
  EXPECT_EQ(w.wall().year, expected.year);
  EXPECT_EQ(w.wall().second, 30);
  EXPECT_EQ(w.wall().minute, 20);
}

}  // namespace
}  // namespace corvane::linedrv
