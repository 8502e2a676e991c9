// Every receiver against its own sender over the in-memory line, storing on
// a disk too small for the file: whether the disk fills in the middle of the
// file or was full from the start (only the close finds it then), the file
// fails with -607 and the sender is told, never left to take the file for
// delivered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/kermit/kermit.h"
#include "linedrv/xymodem/xymodem.h"
#include "linedrv/zmodem/zmodem.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/engine_pair.h"

namespace corvane::linedrv::testing {
namespace {

using corvane::testing::random_bytes;
using corvane::testing::receiver_log;

struct StoreCase {
  const char* name;
  EngineEntry send, receive;
  std::vector<int32_t> options;
  size_t room, size;
};
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class StoreFailure : public corvane::testing::EnginePairTest, public ::testing::WithParamInterface<StoreCase> {
 protected:
  void SetUp() override {
    EnginePairTest::SetUp();
    zmodem::register_zmodem();
    xymodem::register_xymodem();
    kermit::register_kermit();
    set_file_open_hook(SmallDisk::open);
  }
  void TearDown() override {
    set_file_open_hook(nullptr);
    EnginePairTest::TearDown();
  }
};

TEST_P(StoreFailure, TheFileFailsAndTheSenderIsTold) {
  const StoreCase& c = GetParam();
  SmallDisk::room = c.room;
  const std::string list = offer("big.bin", random_bytes(c.size, 5));
  const bool named_here = entry_takes_file_name(c.receive);
  corvane::testing::Outcome o;
  both([&] { o.sent = run_side(pair.a(), c.send, list.c_str(), c.options); },
       [&] { o.received = run_side(pair.b(), c.receive, named_here ? "big.bin" : nullptr, c.options); });
  EXPECT_EQ(o.received, kFileWriteFailed);
  EXPECT_LT(o.sent, 0) << "the sender took the file for delivered";
  EXPECT_TRUE(receiver_log().contains("File could not be stored whole: big.bin"));
  EXPECT_LE(SmallDisk::stored.size(), c.room);
}

constexpr size_t kMiddle = 100000, kFile = 300000, kSmall = 10000;
const StoreCase kStoreCases[] = {
    {"ZmodemFillsInTheMiddle", EngineEntry::ZmodemSend, EngineEntry::ZmodemReceive, {}, kMiddle, kFile},
    {"ZmodemOnAFullDisk", EngineEntry::ZmodemSend, EngineEntry::ZmodemReceive, {}, 0, kSmall},
    {"YmodemFillsInTheMiddle", EngineEntry::YmodemSend, EngineEntry::YmodemReceive, {}, kMiddle, kFile},
    {"YmodemOnAFullDisk", EngineEntry::YmodemSend, EngineEntry::YmodemReceive, {}, 0, kSmall},
    {"YmodemGOnAFullDisk", EngineEntry::YmodemSend, EngineEntry::YmodemReceive, {1011}, 0, kSmall},
    {"Xmodem1kFillsInTheMiddle", EngineEntry::Xmodem1kSend, EngineEntry::Xmodem1kReceive, {}, kMiddle, kFile},
    {"XmodemOnAFullDisk", EngineEntry::XmodemSend, EngineEntry::XmodemReceive, {}, 0, kSmall},
    {"KermitFillsInTheMiddle", EngineEntry::KermitSend, EngineEntry::KermitReceive, {}, kMiddle, kFile},
    {"KermitOnAFullDisk", EngineEntry::KermitSend, EngineEntry::KermitReceive, {}, 0, kSmall},
};

INSTANTIATE_TEST_SUITE_P(Receivers, StoreFailure, ::testing::ValuesIn(kStoreCases),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::linedrv::testing
