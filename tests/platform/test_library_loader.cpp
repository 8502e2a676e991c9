// Tests of library loading by system name, the WOW32 bridge and the fault seams.
#include <gtest/gtest.h>

#include "platform/address_bridge.h"
#include "platform/library_loader.h"

// Its address stands for the loading module; the tests require that module's directory to hold
// libplatprobe.so.
extern "C" int near_anchor();

namespace corvane::platform {
namespace {

const void* near_address() { return reinterpret_cast<const void*>(&near_anchor); }

// A system name and the file name library_file_name must give for it.
struct NameCase {
  const char* system;
  const char* file;
};
std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.system; }


class LibraryFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(LibraryFileName, MapsSystemNamesToSharedObjects) {
  EXPECT_EQ(library_file_name(GetParam().system), GetParam().file);
}

// A .DLL suffix in any case is dropped and the rest lowercased inside lib...so, as is a bare name,
// while names already in .so form or given as a path pass unchanged.
INSTANTIATE_TEST_SUITE_P(Names, LibraryFileName,
                         ::testing::Values(NameCase{"LINEDRV.DLL", "liblinedrv.so"},
                                           NameCase{"netdrv.dll", "libnetdrv.so"},
                                           NameCase{"NetDrv", "libnetdrv.so"},
                                           NameCase{"libm.so.6", "libm.so.6"},
                                           NameCase{"/opt/x/liby.so", "/opt/x/liby.so"}));

// Faults set by fail_library_load and hide_library_symbol persist across calls, so TearDown clears
// them after every test.
class LibraryLoader : public ::testing::Test {
 protected:
  void TearDown() override { clear_library_faults(); }
};

TEST_F(LibraryLoader, FindsTheLibraryBesideTheLoadingModuleOnly) {
  EXPECT_EQ(module_directory(near_address()) + "libplatprobe.so", std::string(PLATPROBE_PATH));
  // Not on the library path, not beside the program:
  EXPECT_EQ(load_library("PLATPROBE.DLL"), nullptr);
  // Given near_address as the loading module, the lower-case name resolves to libplatprobe.so in
  // that module's directory.
  LibraryHandle lib = load_library("platprobe.dll", near_address());
  ASSERT_NE(lib, nullptr);
  auto fn = reinterpret_cast<int (*)()>(find_symbol(lib, "probe_value"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  // An unknown symbol gives null rather than failing the handle.
  EXPECT_EQ(find_symbol(lib, "no_such_entry"), nullptr);
  free_library(lib);
}

TEST_F(LibraryLoader, FindsTheLibraryBesideThePlatformLibrary) {
  // The drivers are installed beside the platform library; a program in
  // another folder still finds them, whatever run path dlopen would see.
  const void* in_platform = reinterpret_cast<const void*>(&load_library);
  std::string platform_dir = module_directory(in_platform);
  ASSERT_FALSE(platform_dir.empty());
  // The directories must differ, or finding the library would not show that the platform library's
  // directory is searched.
  ASSERT_NE(platform_dir, module_directory(near_address()));
  LibraryHandle lib = load_library("CORVANE_PLATFORM.DLL", near_address());
  ASSERT_NE(lib, nullptr);
  // The Itanium-mangled name of corvane::platform::clock() shows the handle is the platform
  // library itself.
  EXPECT_NE(find_symbol(lib, "_ZN7corvane8platform5clockEv"), nullptr);
  free_library(lib);
}

// libm.so.6 comes from the normal library search and PLATPROBE_PATH from its full path, while an
// unknown DLL and an empty name give null.
TEST_F(LibraryLoader, LoadsFromTheLibraryPathAndByPlainPath) {
  LibraryHandle libm = load_library("libm.so.6");
  ASSERT_NE(libm, nullptr);
  EXPECT_NE(find_symbol(libm, "cos"), nullptr);
  free_library(libm);
  LibraryHandle byPath = load_library(PLATPROBE_PATH);
  ASSERT_NE(byPath, nullptr);
  EXPECT_NE(find_symbol(byPath, "probe_other"), nullptr);
  free_library(byPath);
  EXPECT_EQ(load_library("NOSUCHLIB.DLL", near_address()), nullptr);
  EXPECT_EQ(load_library(""), nullptr);
}

TEST_F(LibraryLoader, FaultSeamsFailALoadAndHideOneSymbol) {
  // Faults match names in any case: one set on PLATPROBE.DLL fails a load of platprobe.dll.
  fail_library_load("PLATPROBE.DLL");
  EXPECT_EQ(load_library("platprobe.dll", near_address()), nullptr);
  clear_library_faults();
  // Hidden by the bare base name; the hide acts on an already open handle, and passing false shows
  // the symbol again on that same handle.
  hide_library_symbol("PLATPROBE", "probe_value");
  LibraryHandle lib = load_library("PlatProbe.dll", near_address());
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(find_symbol(lib, "probe_value"), nullptr);
  EXPECT_NE(find_symbol(lib, "probe_other"), nullptr);
  hide_library_symbol("PLATPROBE", "probe_value", false);
  EXPECT_NE(find_symbol(lib, "probe_value"), nullptr);
  free_library(lib);
}

// WOW32 loads with no file behind it and offers these three entries, but not WOWGetVDMPointer.
TEST_F(LibraryLoader, Wow32IsBuiltInWithItsThreeEntries) {
  LibraryHandle wow = load_library("WOW32");
  ASSERT_NE(wow, nullptr);
  auto handle32 = reinterpret_cast<BridgeHandle32>(find_symbol(wow, "WOWHandle32"));
  auto map = reinterpret_cast<BridgeMapAddress>(find_symbol(wow, "WOWGetVDMPointerFix"));
  auto release = reinterpret_cast<BridgeReleaseAddress>(find_symbol(wow, "WOWGetVDMPointerUnfix"));
  ASSERT_TRUE(handle32 && map && release);
  EXPECT_EQ(find_symbol(wow, "WOWGetVDMPointer"), nullptr);
  char buffer[30];
  // Counting from the starting value means the check needs no empty mapping table.
  const int held = bridge_mappings_held();
  // Mapping an address returns the same pointer, raises the held count by one and records the size
  // 30; release lowers the count again.
  void* p = map(reinterpret_cast<uintptr_t>(buffer), 30, 1);
  EXPECT_EQ(p, buffer);
  EXPECT_EQ(bridge_mappings_held(), held + 1);
  EXPECT_EQ(bridge_last_mapped_size(), 30u);
  release(reinterpret_cast<uintptr_t>(buffer));
  EXPECT_EQ(bridge_mappings_held(), held);
  // handle32 returns the handle it is given, here 0x1234.
  EXPECT_EQ(handle32(0x1234, 0), 0x1234u);
  free_library(wow);

  // The built-in WOW32 honours the same fault seams, matched under the name wow32.dll.
  fail_library_load("wow32.dll");
  EXPECT_EQ(load_library("WOW32"), nullptr);
  clear_library_faults();
  hide_library_symbol("WOW32", "WOWGetVDMPointerFix");
  wow = load_library("WOW32");
  ASSERT_NE(wow, nullptr);
  EXPECT_NE(find_symbol(wow, "WOWHandle32"), nullptr);
  EXPECT_EQ(find_symbol(wow, "WOWGetVDMPointerFix"), nullptr);
  free_library(wow);
}

// module_path of null gives the running program's absolute path, the same as for an address inside
// it.
TEST_F(LibraryLoader, ModulePathOfTheProgramIsAbsolute) {
  std::string self = module_path(reinterpret_cast<const void*>(&near_address));
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self[0], '/');
  EXPECT_NE(self.find("platform_test_library_loader"), std::string::npos);
  EXPECT_EQ(module_path(nullptr), self);
}

}  // namespace
}  // namespace corvane::platform
