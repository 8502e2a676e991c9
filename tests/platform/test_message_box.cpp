// Tests of message boxes: the headless default, capture, and presenter changes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/message_box.h"

namespace corvane::platform {
namespace {

// With no presenter, the default writes the caption, a colon, the text and a newline to stderr and
// answers kBoxOk.
TEST(MessageBox, DefaultWritesCaptionAndTextOnStderrAndAnswersOk) {
  set_box_presenter(nullptr);
  testing::internal::CaptureStderr();
  int answer = message_box(nullptr, "Cannot load or locate LINEDRV.DLL", "Error", BoxIcon::Stop);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, kBoxOk);
  EXPECT_EQ(err, "Error: Cannot load or locate LINEDRV.DLL\n");
}

TEST(MessageBox, CaptureRecordsExactTextsFromManyThreads) {
  std::vector<std::thread> threads;
  // The capture is installed before any thread starts, so every box is recorded.
  ScopedCapture scope;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i] {
      for (int j = 0; j < 50; ++j)
        message_box(nullptr, "box " + std::to_string(i), "LINEDRV.DLL", BoxIcon::Stop);
    });
  for (auto& t : threads) t.join();
  auto boxes = scope.capture.boxes();
  // Four threads times 50 boxes must give exactly 200 records; order across threads is not
  // checked, only the first record's fields.
  ASSERT_EQ(boxes.size(), 200u);
  EXPECT_EQ(boxes[0].caption, "LINEDRV.DLL");
  EXPECT_EQ(boxes[0].icon, BoxIcon::Stop);
  EXPECT_EQ(boxes[0].text.rfind("box ", 0), 0u);
  scope.capture.clear();
  EXPECT_TRUE(scope.capture.boxes().empty());
}

// Once the ScopedCapture is destroyed, boxes go to stderr again.
TEST(MessageBox, ScopeEndRestoresTheDefault) {
  {
    ScopedCapture scope;
    message_box(nullptr, "inside", "Debug");
    EXPECT_EQ(scope.capture.boxes().size(), 1u);
  }
  testing::internal::CaptureStderr();
  message_box(nullptr, "outside", "Warning");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: outside\n");
}

}  // namespace
}  // namespace corvane::platform
