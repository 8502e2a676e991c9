// Tests of Windows-form path mapping: drives, separators, letter case, and
// "." and ".." kept inside the drive.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/event_log.h"
#include "platform/paths.h"

namespace corvane::platform {
namespace {

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane_paths_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    unsetenv("CORVANE_DRIVE_C");
    unsetenv("CORVANE_DRIVE_D");
    setenv("CORVANE_ROOT", root.c_str(), 1);
    old_cwd = current_directory();
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    unsetenv("CORVANE_ROOT");
    unsetenv("CORVANE_DRIVE_D");
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string root, old_cwd;
};

TEST_F(Paths, DriveLettersMapToDirectories) {
  EXPECT_EQ(drive_directory('c'), root + "/c");
  EXPECT_EQ(map_path("C:\\IPLOG"), root + "/c/IPLOG");
  EXPECT_EQ(map_path("c:/a\\b"), root + "/c/a/b");
  EXPECT_EQ(map_path("C:"), root + "/c");
  EXPECT_EQ(map_path("C:file"), root + "/c/file");
  setenv("CORVANE_DRIVE_D", (root + "/elsewhere/").c_str(), 1);
  EXPECT_EQ(drive_directory('D'), root + "/elsewhere");
  EXPECT_EQ(map_path("D:\\DownLoad\\"), root + "/elsewhere/DownLoad/");
  struct stat st {};
  EXPECT_EQ(stat((root + "/elsewhere").c_str(), &st), 0);  // the drive exists once named
}

TEST_F(Paths, RootDefaultsUnderTheDataHome) {
  unsetenv("CORVANE_ROOT");
  const char* old = getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  EXPECT_EQ(drive_directory('C'), root + "/data/corvane/drives/c");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", (root + "/home").c_str(), 1);
  EXPECT_EQ(drive_directory('z'), root + "/home/.local/share/corvane/drives/z");
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST_F(Paths, ExistingComponentsMatchInAnyLetterCase) {
  ASSERT_TRUE(make_directory("C:\\DownLoad\\Sub"));
  EXPECT_EQ(map_path("C:\\DOWNLOAD\\sub\\NewFile.TXT"), root + "/c/DownLoad/Sub/NewFile.TXT");
  EXPECT_EQ(map_path("c:\\download\\"), root + "/c/DownLoad/");
  // Below a component that does not exist nothing is matched.
  EXPECT_EQ(map_path("C:\\nothere\\SUB"), root + "/c/nothere/SUB");
  // Plain Linux paths pass unchanged but for letter case.
  EXPECT_EQ(map_path(root + "/C/DOWNLOAD/x"), root + "/c/DownLoad/x");
  EXPECT_EQ(map_path("/usr/bin"), "/usr/bin");
  ASSERT_TRUE(set_current_directory("C:\\download"));
  EXPECT_EQ(current_directory(), root + "/c/DownLoad");
  EXPECT_EQ(map_path("SUB\\a"), "Sub/a");
  EXPECT_EQ(map_path(""), "");
}

TEST_F(Paths, ExactNameWinsOverOtherCases) {
  ASSERT_TRUE(make_directory("C:\\abc"));
  ASSERT_TRUE(make_directory("C:\\ABC"));  // the same folder, in another case
  EXPECT_EQ(map_path("C:\\ABC"), root + "/c/abc");
  ASSERT_EQ(mkdir((root + "/c/ABC").c_str(), 0755), 0);  // Linux can hold both
  EXPECT_EQ(map_path("C:\\ABC"), root + "/c/ABC");
  EXPECT_EQ(map_path("C:\\abc"), root + "/c/abc");
  EXPECT_EQ(map_path("C:\\Abc"), root + "/c/ABC");  // the first of the others in order
}

TEST_F(Paths, LongPathsAreTakenWhole) {
  std::string win = "C:";
  std::string lin = root + "/c";
  for (int i = 0; i < 12; ++i) {
    std::string part = "Folder_" + std::to_string(i) + std::string(30, 'x');
    win += "\\" + part;
    lin += "/" + part;
  }
  ASSERT_GT(win.size(), 300u);
  ASSERT_TRUE(make_directory(win));
  EXPECT_EQ(map_path(win), lin);
  struct stat st {};
  EXPECT_EQ(stat(lin.c_str(), &st), 0);
  std::string upper = win;
  for (char& c : upper) c = char(toupper(c));
  EXPECT_EQ(map_path(upper), lin);
}

// "." and ".." are resolved inside the Windows-form path before it is mapped,
// and never climb above the drive's root (as C:\..\x is C:\x on the system
// the texts come from). In the results "{R}" stands for CORVANE_ROOT and "{D}"
// for drive D's own directory.
struct DotCase {
  const char* path;
  const char* mapped;
};

class DotComponents : public Paths, public ::testing::WithParamInterface<DotCase> {};

TEST_P(DotComponents, StayInsideTheDrive) {
  setenv("CORVANE_DRIVE_D", (root + "/elsewhere/d-drive").c_str(), 1);
  ASSERT_TRUE(make_directory("C:\\DownLoad\\Sub"));
  std::string want = GetParam().mapped;
  if (want.rfind("{D}", 0) == 0) want = root + "/elsewhere/d-drive" + want.substr(3);
  if (want.rfind("{R}", 0) == 0) want = root + want.substr(3);
  EXPECT_EQ(map_path(GetParam().path), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DotComponents,
    ::testing::Values(
        DotCase{"C:\\..\\..\\escaped.log", "{R}/c/escaped.log"},
        DotCase{"C:\\a\\..\\..\\b", "{R}/c/b"},
        DotCase{"C:\\.\\a", "{R}/c/a"},
        DotCase{"C:\\..", "{R}/c"},
        DotCase{"C:\\a\\..", "{R}/c"},
        DotCase{"C:\\..\\", "{R}/c/"},
        DotCase{"C:..\\..\\x", "{R}/c/x"},                      // relative to the drive's root
        DotCase{"c:/a\\b/../..\\../c/./d", "{R}/c/c/d"},          // mixed separators
        DotCase{"C:\\a\\\\.\\\\b\\", "{R}/c/a/b/"},             // doubled separators, trailing one kept
        DotCase{"C:\\a\\...\\x", "{R}/c/a/.../x"},                // three dots name a file here
        DotCase{"C:\\a..\\..b", "{R}/c/a../..b"},
        DotCase{"D:\\..\\up.log", "{D}/up.log"},
        DotCase{"d:\\sub\\..\\..\\..\\x", "{D}/x"},
        DotCase{"D:\\a\\.\\b\\..\\c", "{D}/a/c"},
        // Letter case is still matched on what remains.
        DotCase{"C:\\download\\..\\..\\DOWNLOAD\\sub\\f.txt", "{R}/c/DownLoad/Sub/f.txt"},
        DotCase{"C:\\nothere\\..\\DOWNLOAD\\.\\SUB", "{R}/c/DownLoad/Sub"},
        // Plain Linux and relative paths pass as they stand.
        DotCase{"/usr/../usr/bin", "/usr/../usr/bin"},
        DotCase{"..\\x", "../x"}));

TEST_F(Paths, AWriteThroughADotDotPathLandsInsideTheDrive) {
  const std::string drives = root + "/drives";
  setenv("CORVANE_ROOT", drives.c_str(), 1);
  append_log_record("C:\\..\\..\\escaped.log", "text\r\n");
  struct stat st {};
  EXPECT_EQ(stat((drives + "/c/escaped.log").c_str(), &st), 0);
  EXPECT_NE(stat((root + "/escaped.log").c_str(), &st), 0) << "climbed out of the drive";
  EXPECT_NE(stat((drives + "/escaped.log").c_str(), &st), 0) << "climbed out of the drive";
}

}  // namespace
}  // namespace corvane::platform
