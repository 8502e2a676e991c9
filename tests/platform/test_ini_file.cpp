// Tests of the private-profile reader and the configuration place.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "platform/ini_file.h"
#include "platform/library_loader.h"

namespace corvane::platform {
namespace {

// Writes one DRVTCPIP.INI with CRLF lines, a byte-order mark before a comment, padded names,
// duplicate keys and sections, and malformed lines.
class IniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane_ini_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/DRVTCPIP.INI";
    // Keys and sections repeated in another case let the tests check that the first match in file
    // order wins.
    std::ofstream(path, std::ios::binary)
        << "\xEF\xBB\xBF; telnet settings\r\n"
           "[SETUP]\r\n"
           "LogFile = C:\\TELNET\\IPLOG  \r\n"
           "compatibility=yes\r\n"
           "LOGFILE=second wins nothing\r\n"
           "Empty=\r\n"
           "Quoted=\"  spaced  \"\r\n"
           "Port=2323 telnet\r\n"
           "Negative=-17\r\n"
           "Letters=abc\r\n"
           "Huge=99999999999999999999\r\n"
           "no equals sign here\r\n"
           "  [ welcome ]  \r\n"
           "Signon=Welcome to the test host\r\n"
           "[Setup]\r\n"
           "Extra=from a repeated section\r\n"
           "Compatibility=NO\r\n";
  }
  void TearDown() override {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, path;
};

// Trailing spaces are trimmed, the first compatibility beats the later NO, a padded [ welcome ] is
// still found, and the repeated section still supplies its keys.
TEST_F(IniFile, SectionsAndKeysMatchInAnyCaseAndTheFirstMatchWins) {
  EXPECT_EQ(read_profile_string("setup", "LOGFILE", "C:\\IPLOG", 78, path), "C:\\TELNET\\IPLOG");
  EXPECT_EQ(read_profile_string("SETUP", "Compatibility", "NO", 8, path), "yes");
  EXPECT_EQ(read_profile_string("Welcome", "signon", "", 79, path), "Welcome to the test host");
  EXPECT_EQ(read_profile_string("SETUP", "Extra", "", 79, path), "from a repeated section");
}

// A missing or empty file name, a key in another section, or a line without = each yield the
// default, for strings and integers alike.
TEST_F(IniFile, MissingFileSectionOrKeyGivesTheDefault) {
  EXPECT_EQ(read_profile_string("SETUP", "LogFile", "C:\\IPLOG", 78, dir + "/NONE.INI"), "C:\\IPLOG");
  EXPECT_EQ(read_profile_string("SETUP", "LogFile", "C:\\IPLOG", 78, ""), "C:\\IPLOG");
  EXPECT_EQ(read_profile_string("Nowhere", "LogFile", "dflt", 78, path), "dflt");
  EXPECT_EQ(read_profile_string("SETUP", "Signon", "dflt", 78, path), "dflt");
  EXPECT_EQ(read_profile_string("SETUP", "no equals sign here", "dflt", 78, path), "dflt");
  EXPECT_EQ(read_profile_int("SETUP", "Missing", 4895, path), 4895);
  EXPECT_EQ(read_profile_int("SETUP", "Port", 23, dir + "/NONE.INI"), 23);
}

// The size caps the result in characters: 5 keeps C:\TE, 7 cuts the default to Welcome, 0 gives an
// empty string; quotes go but the spaces inside them stay.
TEST_F(IniFile, ValuesAreTrimmedUnquotedAndCut) {
  EXPECT_EQ(read_profile_string("SETUP", "Empty", "dflt", 78, path), "");
  EXPECT_EQ(read_profile_string("SETUP", "Quoted", "", 78, path), "  spaced  ");
  EXPECT_EQ(read_profile_string("SETUP", "LogFile", "", 5, path), "C:\\TE");
  EXPECT_EQ(read_profile_string("SETUP", "Missing", "Welcome to Marlow", 7, path), "Welcome");
  EXPECT_EQ(read_profile_string("SETUP", "LogFile", "", 0, path), "");
}

// Port=2323 telnet reads as 2323 from its leading digits, a minus sign is kept, a value with no
// digits gives 0 rather than the default, and an overflowing value is clamped to 2147483647.
TEST_F(IniFile, IntegersComeFromTheLeadingDigits) {
  EXPECT_EQ(read_profile_int("SETUP", "Port", 23, path), 2323);
  EXPECT_EQ(read_profile_int("SETUP", "Negative", 0, path), -17);
  EXPECT_EQ(read_profile_int("SETUP", "Letters", 5, path), 0);
  EXPECT_EQ(read_profile_int("SETUP", "Empty", 5, path), 0);
  EXPECT_EQ(read_profile_int("SETUP", "Huge", 0, path), 2147483647);
}

// The lower-case name still finds the DRVTCPIP.INI written by SetUp.
TEST_F(IniFile, FileNameMatchesInAnyCase) {
  EXPECT_EQ(read_profile_string("SETUP", "compatibility", "NO", 8, dir + "/drvtcpip.ini"), "yes");
}

// CORVANE_CONFIG_DIR is used with exactly one trailing slash; once it is unset, the directory of
// the module holding the given address is returned, slash included.
TEST(ConfigDirectory, EnvironmentWinsElseTheModulesDirectoryWhole) {
  setenv("CORVANE_CONFIG_DIR", "/etc/corvane", 1);
  EXPECT_EQ(config_directory(nullptr), "/etc/corvane/");
  setenv("CORVANE_CONFIG_DIR", "/etc/corvane/", 1);
  EXPECT_EQ(config_directory(nullptr), "/etc/corvane/");
  unsetenv("CORVANE_CONFIG_DIR");
  // An address inside the platform library, whose module path must name libcorvane_platform.so.
  const void* here = reinterpret_cast<const void*>(&config_directory);
  std::string lib = module_path(here);
  EXPECT_NE(lib.find("libcorvane_platform.so"), std::string::npos);
  EXPECT_EQ(config_directory(here), lib.substr(0, lib.rfind('/') + 1));
}

}  // namespace
}  // namespace corvane::platform
