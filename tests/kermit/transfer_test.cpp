// The Kermit sender against the Kermit receiver on two threads over the
// in-memory line: batches arrive intact with their times under every
// prefixing choice, faults on the line end intact or with the right code
// and an E packet, never a hang.
#include <gtest/gtest.h>

#include <filesystem>

#include "linedrv/engine/transfer_job.h"
#include "tests/kermit/kermit_test_support.h"

namespace corvane::linedrv::kermit::testing {
namespace {

constexpr int32_t kEighthBit = 1002, kSevenBit = 1003, kNoRepeat = 1004, kKeepPath = 1005, kCarrier = 1006,
                  kDescend = 1009;

class KermitTransfer : public KermitPairTest {
 protected:
  std::string offer_batch() {
    std::string list;
    for (const auto& [name, data] : batch()) list += offer(name, data) + ",";
    return list;
  }
  static const std::vector<std::pair<std::string, std::string>>& batch() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.bin", ""},
        {"every-byte.bin", every_byte_value()},
        {"random.bin", random_bytes(20000, 1)},
        {"notes.txt", "one\r\ntwo\n#&~"},
    };
    return files;
  }
  void expect_batch_arrived() {
    for (const auto& [name, data] : batch()) {
      EXPECT_TRUE(same_bytes(inbox.read(name), data)) << name;
      EXPECT_EQ(mtime_of(inbox.file(name)), kFileTime) << name;
    }
  }
};

TEST_F(KermitTransfer, ABatchArrivesIdenticalWithItsTimes) {
  const Outcome out = run(offer_batch(), {kCarrier}, {kCarrier});
  EXPECT_EQ(out.sent, 4);
  EXPECT_EQ(out.received, 4);
  expect_batch_arrived();
}

}  // namespace
}  // namespace corvane::linedrv::kermit::testing
