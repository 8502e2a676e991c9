// libcorvlib.so as applications load it: its export list is exactly the
// contract, the C exports work over the fake drivers, and a failed
// start-up leaves the library inert.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>

#include "corvane/corvlib.h"
#include "platform/library_loader.h"
#include "tests/corvlib/corvlib_fixture.h"

namespace corvane::corvlib::testing {
namespace {

// The exported names must equal this set exactly, so adding or dropping an export needs a matching
// change here.
const std::set<std::string> kContract = {
    "CORVLIB_STARTUP_OK", "COM_SETRECEIVEDIRECTORY", "SETIPADDRESS", "COM_OPENPORT", "COM_CLOSEPORT",
    "COM_NETWORK", "COM_SETWINDOWSAPI", "COM_SETTCPIP_LOCAL", "REQUEST_SERVER_CONNECT",
    "HAS_SERVER_ACCEPTED", "CLIENT_REQUEST", "RINGDETECT", "CARRIERDETECT", "DATAREADY", "GETCHAR",
    "OUTPUTQUEUEFREE", "WRITETOPORT", "READFROMPORT", "WRITEALLTOPORT", "COM_SENDFRAME",
    "COM_SENDFRAME_IDCWAIT", "COM_SENDFRAME_FAST", "COM_FRAMEREADY", "COM_FRAMECOMMANDREADY",
    "COM_REMOVEFRAME", "COM_REMOVESELECTFRAME", "COM_RECEIVEDATA", "COM_NUMBERCHARREADY",
    "COM_RETRIEVECHAR", "COM_SENDFILE", "COM_TRANSFER_IN_PROGRESS", "COM_STOP_TRANSFER",
    "COM_SENDSMALLFILE", "COM_STOP_QUICK_TRANSFER", "SENDFILES", "RECEIVEFILES", "NUMFILES",
    "NUMBYTES", "FILETRANSFERCPS", "FILEABORTTRANSFER", "FILESETHWND", "CV_TIME_DELAY",
    "VBREMOVEFRAME", "VBSELECTFRAME"};

TEST(SharedLibrary, ExportsExactlyTheContract) {
  // nm -D reads the dynamic symbol table, and --defined-only leaves out the symbols the library
  // imports.
  FILE* nm = ::popen("nm -D --defined-only " CORVLIB_LIBRARY, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    char addr[64], type[8], name[256];
    // A defined symbol's line has address, type and name. Lines that do not split into three
    // fields are skipped, and the widths keep sscanf inside the buffers.
    if (std::sscanf(line, "%63s %7s %255s", addr, type, name) == 3) exported.insert(name);
  }
  // A nonzero status means nm itself failed, rather than leaving an empty set to compare.
  ASSERT_EQ(::pclose(nm), 0);
  EXPECT_EQ(exported, kContract);
}

// The exports, looked up in the loaded library.
struct Api {
  void* lib = nullptr;
  // The caller names the export's signature; nothing checks it against the library.
  template <typename F>
  F get(const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
  }
};

class SharedLibraryOverFakes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FakeWorld::get().reset();  // registers the fake drivers before the library loads
    // The library is loaded once per suite and never closed, so its start-up state carries across
    // these tests. RTLD_NOW makes an unresolved symbol fail the load itself.
    api_.lib = dlopen(CORVLIB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  }
  void SetUp() override {
    // A failed load is reported in each test with dlerror's text, since the static setup has no
    // test to fail.
    ASSERT_NE(api_.lib, nullptr) << dlerror();
    FakeWorld::get().reset();
    FakeWorld::get().add_port(kPort);
  }
  static constexpr int32_t kPort = 7;
  static Api api_;
};
Api SharedLibraryOverFakes::api_;

TEST_F(SharedLibraryOverFakes, StartsAndSendsTheFirstFrameExactly) {
  // 1 here means the start-up in the load succeeded; the failed start-up below must answer 0.
  EXPECT_EQ(api_.get<int32_t (*)()>("CORVLIB_STARTUP_OK")(), 1);
  FakeWorld::get().inject(kPort, answer_bytes('A', 1));
  // The C text goes out as the same 18 bytes the in-library FrameSend test expects from
  // send_frame.
  api_.get<void (*)(int32_t, int32_t, const char*)>("COM_SENDFRAME")(kPort, 5, "abc");
  const std::vector<uint8_t> expected = {0x0F, 0x32, 0x01, 0x02, 0x42, 0x39, 0xAD, 0x6A, 0x2E,
                                         0x01, 0x05, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63};
  EXPECT_EQ(FakeWorld::get().written(kPort), expected);
}

TEST_F(SharedLibraryOverFakes, TextsAreCutAt255) {
  const std::string long_text(300, 'L');
  // A 300-character text keeps only its first 255 characters.
  api_.get<void (*)(int32_t, int32_t, const char*)>("COM_SENDFRAME_FAST")(kPort, 9, long_text.c_str());
  const auto frames = sent_frames(FakeWorld::get().written(kPort));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, std::string(255, 'L'));
}

TEST_F(SharedLibraryOverFakes, FramesComeOutThroughTheRecordAndTheVbVariant) {
  FakeWorld::get().inject(kPort, frame_bytes(2, 300, "first"));
  FakeWorld::get().inject(kPort, frame_bytes(3, 301, "second"));
  // The injected bytes are read in before the queue is asked about.
  api_.get<void (*)(int32_t)>("COM_RECEIVEDATA")(kPort);
  EXPECT_EQ(api_.get<int32_t (*)(int32_t)>("COM_FRAMEREADY")(kPort), 1);
  ::FrameRecord r{};
  // Frames leave in arrival order, so this call takes sequence 2, "first".
  api_.get<void (*)(::FrameRecord*, int32_t)>("COM_REMOVEFRAME")(&r, kPort);
  EXPECT_EQ(r.sequence, 2);
  EXPECT_EQ(int32_t(r.command), 300);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data), r.length), "first");
  int32_t command = 0, length = 0;
  char text[256];
  // The next frame, "second", comes back as command, length and zero-ended text. The 256-byte
  // buffer fits 255 characters plus the terminator.
  api_.get<void (*)(int32_t*, int32_t*, char*, int32_t)>("VBREMOVEFRAME")(&command, &length, text, kPort);
  EXPECT_EQ(command, 301);
  EXPECT_EQ(length, 6);
  EXPECT_STREQ(text, "second");
}

std::vector<std::string> g_names;
void record_name(uint8_t, const unsigned char* name, int32_t, int32_t) {
  // The name is a length byte followed by the characters; reading name + 1 as C text also needs a
  // terminating zero.
  g_names.push_back(std::string(reinterpret_cast<const char*>(name + 1)) + "/" + std::to_string(name[0]));
}

TEST_F(SharedLibraryOverFakes, SendFileReportsTheNameAsLengthPrefixedCText) {
  // A port wired to itself receives its own file.
  FakeWorld::get().wire(11, 11);
  TempDir src, dst;
  write_file(src.file("self.txt"), "hello, self");
  api_.get<void (*)(const char*)>("COM_SETRECEIVEDIRECTORY")(dst.path().c_str());
  g_names.clear();
  api_.get<void (*)(int32_t, const char*, CorvFrameCallback, CorvIdleCallback, CorvProgressCallback)>(
      "COM_SENDFILE")(11, src.file("self.txt").c_str(), nullptr, nullptr, &record_name);
  ASSERT_FALSE(g_names.empty());
  // The first report carries the name: "self.txt" with its length byte 8.
  EXPECT_EQ(g_names.front(), "self.txt/8");
  EXPECT_EQ(read_file(dst.file("self.txt")), "hello, self");
}

// This runs in a fresh process because dlopen of an already loaded library would not run its
// start-up again. With NETDRV.DLL failing to load, the library must still load, CORVLIB_STARTUP_OK
// and COM_OPENPORT must answer 0, and exactly one box must carry the message. Exit codes 10 to 13
// name the first check that failed.
TEST(SharedLibraryStartUp, FailedStartUpLeavesTheLibraryInert) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeWorld::get().reset();
        FakeWorld::get().add_port(3);
        platform::fail_library_load("NETDRV.DLL");
        platform::CapturingPresenter boxes;
        platform::set_box_presenter(&boxes);
        void* lib = dlopen(CORVLIB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        int code = lib ? 0 : 10;
        if (code == 0 && reinterpret_cast<int32_t (*)()>(dlsym(lib, "CORVLIB_STARTUP_OK"))() != 0) code = 11;
        if (code == 0 && reinterpret_cast<int32_t (*)(int32_t, int32_t)>(dlsym(lib, "COM_OPENPORT"))(3, 1) != 0)
          code = 12;
        const auto b = boxes.boxes();
        if (code == 0 && (b.size() != 1 || b[0].text != "Cannot load or locate NETDRV.DLL")) code = 13;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::corvlib::testing
