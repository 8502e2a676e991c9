// Transfer batches through their exports: slots and results, bad lines, the
// abort flag, display window and log name, batches that end (with the engines
// not built, and with a scripted engine that reports files through the status
// hook), the cancel burst, and the telnet adaptor and transfer mark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/linedrv.h"
#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/line/port_object.h"
#include "linedrv/line/port_table.h"
#include "linedrv/telnet/telnet_startup.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/transfer/batch.h"
#include "linedrv/transfer/batch_display.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/transfer/protocol_entries.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "tests/linedrv/fake_serial_device.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/exact_paths.h"
#include "tests/support/linedrv_seams.h"

namespace corvane::linedrv {
namespace {

using testing::ScopedEnv;
using testing::ScopedFactory;
using testing::ScratchDir;

int no_listener() { return 0; }

// Records what the poll writes into the display.
class RecordingDisplay : public DisplaySink {
 public:
  void set_control_text(void* window, int control, const char* text) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      texts[control] = text;
      windows.push_back(window);
    }
    if (on_text) on_text(control);
  }
  void send_control_message(void* window, int control, uint32_t message, uintptr_t wparam, intptr_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (message == kGaugeSetPosition) gauges[control] = static_cast<int>(wparam);
    windows.push_back(window);
  }
  std::function<void(int control)> on_text;  // after a text is written, on the polling thread
  std::mutex mutex;
  std::map<int, std::string> texts;
  std::map<int, int> gauges;
  std::vector<void*> windows;
};

// What the scripted engines saw; the script they play.
struct EngineRecord {
  std::string text = "<none>";
  std::vector<int32_t> options;
  bool telnet_mark = false;
  int32_t modem_status = 0, line_status = 0;
  uint32_t rx_ring = 0, tx_ring = 0;
};
EngineRecord g_seen;
std::atomic<bool> g_wait_for_abort{false};

void note_call(PortObject* port, const char* text, const int32_t* options) {
  g_seen = EngineRecord{};
  g_seen.text = text != nullptr ? text : "<none>";
  for (const int32_t* o = options; *o != 0; ++o) g_seen.options.push_back(*o);
  g_seen.rx_ring = port->rx_ring.size;
  g_seen.tx_ring = port->tx_ring.size;
}

// Two files: the first ends, the second is cut off by the remote end.
int32_t two_file_engine(PortObject* port, const char* text, TraceHook, StatusHook hook, const int32_t* options) {
  note_call(port, text, options);
  TransferJob job;
  job.port = port;
  job.kind = kKindZmodem;
  auto report = [&](int32_t event, const char* name, int32_t position, int32_t size) {
    job.event = event;
    job.file_name = name;
    job.position = position;
    job.file_size = size;
    job.block_length = 1024;
    hook(&job);
  };
  report(kEventFileStart, "C:\\OUT\\ONE.TXT", 0, 3000);
  report(kEventProgress, "C:\\OUT\\ONE.TXT", 1024, 3000);
  job.errors = 2;
  report(kEventFileEnd, "C:\\OUT\\ONE.TXT", 3000, 3000);
  report(kEventFileStart, "C:\\OUT\\TWO.TXT", 0, 500);
  report(kEventProgress, "C:\\OUT\\TWO.TXT", 200, 500);
  return kCancelledByRemote;
}

// Writes through the port, then runs until the batch is aborted.
int32_t abortable_engine(PortObject* port, const char* text, TraceHook, StatusHook hook, const int32_t* options) {
  note_call(port, text, options);
  g_seen.telnet_mark = transfer_mark(port->line_number);
  g_seen.modem_status = port_call(port, &PortOperations::modem_status);
  g_seen.line_status = port_call(port, &PortOperations::line_status);
  port_call(port, &PortOperations::write_block, static_cast<const void*>("hello"), int32_t{5});
  TransferJob job;
  job.port = port;
  for (int i = 0; i < 5000 && g_wait_for_abort; ++i) {
    hook(&job);
    if (job.status == kAbortedByUser) return job.status;
    ::usleep(1000);
  }
  return 1;
}

// One file whose end comes while the host's poll is showing its first
// texts: the engine waits for that poll, then ends the file and the run.
std::atomic<int> g_last_texts_stage{0};
int32_t last_texts_engine(PortObject* port, const char* text, TraceHook, StatusHook hook, const int32_t* options) {
  note_call(port, text, options);
  TransferJob job;
  job.port = port;
  job.kind = kKindZmodem;
  auto report = [&](int32_t event, int32_t position) {
    job.event = event;
    job.file_name = "LAST.TXT";
    job.position = position;
    job.file_size = 3000;
    job.block_length = 1024;
    hook(&job);
  };
  report(kEventFileStart, 0);
  report(kEventProgress, 1024);
  g_last_texts_stage = 1;
  for (int i = 0; i < 5000 && g_last_texts_stage != 2; ++i) ::usleep(1000);
  report(kEventFileEnd, 3000);
  return 1;
}

// Polls `cond` every 2 ms for at most ten seconds (a limit against a hang,
// not a measure of speed).
template <typename Cond>
bool eventually_true(Cond cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    ::usleep(2000);
  }
  return cond();
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("CORVANE_CONFIG_DIR", dir.path());
    for (int n = 1; n <= 3; ++n) env.set("CORVANE_COM" + std::to_string(n), std::nullopt);
    set_listener_starter(no_listener);
    set_display_sink(&display);
    ASSERT_TRUE(load_driver());
    reset_batch_slots();
    ASSERT_EQ(DRVCOM_OPENPORT(1, 9600), 1);
    line = fakes.factory.line("/dev/ttyS1");
    ASSERT_NE(line, nullptr);
    line->output.clear();  // the open's backspaces
  }
  void TearDown() override {
    g_wait_for_abort = false;
    reset_batch_slots();
    for (int e = 0; e < static_cast<int>(EngineEntry::Count); ++e)
      set_protocol_entry(static_cast<EngineEntry>(e), nullptr);
    unload_driver();
    run_port_exit_cleanup();
    set_display_sink(nullptr);
    set_listener_starter(nullptr);
    fail_allocation_after(-1);
  }
  // The caller's way: poll until the batch is over (at most ~5 s).
  bool wait_done(int32_t port) {
    for (int i = 0; i < 1000; ++i) {
      if (DRVCOM_ISTRANSFILESDONE(port) == 1) return true;
      ::usleep(5000);
    }
    return false;
  }
  void expect_results(int32_t port, int32_t files, int32_t bytes, int32_t success) {
    EXPECT_EQ(DRVCOM_NUM_FILES_SENT(port), files);
    EXPECT_EQ(DRVCOM_NUM_BYTES_SENT(port), bytes);
    EXPECT_EQ(DRVCOM_LAST_FILE_SUCCESS(port), success);
  }

  ScratchDir dir;
  ScopedEnv env;
  ScopedFactory fakes;
  RecordingDisplay display;
  std::shared_ptr<testing::FakeLine> line;
};

TEST_F(BatchTest, LinesThatAreNotOpenDoNothing) {
  for (int32_t port : {2, 256 + 7, 512 + 1}) {
    SCOPED_TRACE(port);
    DRVCOM_SETLOGFILE(port, "log");
    DRVCOM_SET_HWND(port, &display);
    DRVCOM_SEND_FILES(port, 1, "a", nullptr);
    EXPECT_EQ(DRVCOM_ISTRANSFILESDONE(port), 1);
    EXPECT_EQ(DRVCOM_ABORT_TRANSFER(port), 0);
    EXPECT_EQ(DRVCOM_CPS(port), 0);
    expect_results(port, 0, 0, 0);
    EXPECT_EQ(batch_log_slot(port), "");
  }
  EXPECT_EQ(DRVCOM_ISTRANSFILESDONE(1), 1) << "an open line that never ran a batch";
  EXPECT_TRUE(line->output.empty());
}

TEST_F(BatchTest, AbortAnswersTheLineIndex) {
  EXPECT_EQ(DRVCOM_ABORT_TRANSFER(1), 1);
  EXPECT_EQ(DRVCOM_ABORT_TRANSFER(1024 + 1), 1) << "bits 10-31 are ignored";
  ASSERT_EQ(DRVCOM_OPENPORT(256 + 5, 0), 1);
  EXPECT_EQ(DRVCOM_ABORT_TRANSFER(256 + 5), 261);
}

TEST_F(BatchTest, LogFileNameIsTakenWholeOrNotAtAll) {
  const std::string longest(1023, 'L');  // the most its 1024-byte window holds
  DRVCOM_SETLOGFILE(1, longest.c_str());
  EXPECT_EQ(batch_log_slot(1), longest);
  DRVCOM_SETLOGFILE(1, "short");
  EXPECT_EQ(batch_log_slot(1), "short");
  // No end within the window: the name cannot be read whole, so no log.
  const std::string unended(1024, 'U');
  DRVCOM_SETLOGFILE(1, unended.c_str());
  EXPECT_EQ(batch_log_slot(1), "");
  DRVCOM_SETLOGFILE(1, "short");
  DRVCOM_SETLOGFILE(1, "");
  EXPECT_EQ(batch_log_slot(1), "");
}

TEST_F(BatchTest, ALongLogNameGetsTheLogAtThatFileAndNowhereElse) {
  set_protocol_entry(EngineEntry::ZmodemSend, two_file_engine);
  const std::string log = corvane::testing_support::exact_length_path(dir.file("logs"), 120);
  ASSERT_EQ(log.size(), 120u);
  DRVCOM_SETLOGFILE(1, log.c_str());
  DRVCOM_SEND_FILES(1, 1, "ONE.TXT TWO.TXT", nullptr);
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(corvane::testing_support::files_under(dir.path()), std::set<std::string>{log});
  EXPECT_EQ(dir.read(log.substr(dir.path().size() + 1)),
            "/ z 3000 3000 2 C:\\OUT\\ONE.TXT\r\n/ z 200 200 0 C:\\OUT\\TWO.TXT\r\n! z -606 C:\\OUT\\TWO.TXT\r\n");
}

// What a protocol run was given: its receive folder and the place of its file.
struct FolderSeen {
  std::string folder = "<none>", local_path;
};
FolderSeen g_folder_seen;
void record_folder(TransferJob& job) {
  g_folder_seen.folder = job.receive_folder;
  g_folder_seen.local_path = job.local_path;
}
const ProtocolRunner kFolderRecorder{nullptr, record_folder};

// Puts the folder recorder in the place of an entry's protocol for one test.
class ScopedRunner {
 public:
  explicit ScopedRunner(EngineEntry entry) : entry_(entry) {
    previous_ = register_protocol_runner(entry, &kFolderRecorder);
  }
  ~ScopedRunner() { register_protocol_runner(entry_, previous_); }

 private:
  EngineEntry entry_;
  const ProtocolRunner* previous_;
};

TEST_F(BatchTest, EachLineReceivesIntoItsOwnFolderUntilTheUnload) {
  const std::string inbox = dir.file("in box"), other = dir.file("other");
  ASSERT_EQ(::mkdir(inbox.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  // The built protocols register themselves with the first run (one without
  // a line ends at once); the recorder goes in after them.
  EXPECT_LT(run_protocol_entry(EngineEntry::KermitSend, EntryCall{}), 0);
  ScopedRunner zmodem(EngineEntry::ZmodemReceive);
  ScopedRunner xmodem(EngineEntry::Xmodem1kReceive);
  ASSERT_EQ(DRVCOM_OPENPORT(2, 9600), 1);

  EXPECT_EQ(DRVCOM_SET_RECEIVE_DIR(1, inbox.c_str()), 1);
  EXPECT_EQ(DRVCOM_SET_RECEIVE_DIR(2, (other + "/./").c_str()), 1);
  DRVCOM_RECEIVE_FILES(1, 1, "", nullptr);
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(g_folder_seen.folder, inbox);
  DRVCOM_RECEIVE_FILES(2, 1, "", nullptr);
  ASSERT_TRUE(wait_done(2));
  EXPECT_EQ(g_folder_seen.folder, other + "/");
  // Xmodem's one name: a relative one lies in the folder, an absolute one stays.
  DRVCOM_RECEIVE_FILES(1, 3, "UP.BIN", nullptr);
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(g_folder_seen.local_path, inbox + "/UP.BIN");
  DRVCOM_RECEIVE_FILES(1, 3, "/tmp/UP.BIN", nullptr);
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(g_folder_seen.local_path, "/tmp/UP.BIN");

  // Refused: the line keeps its folder.
  EXPECT_EQ(DRVCOM_SET_RECEIVE_DIR(1, dir.file("missing").c_str()), 0);
  EXPECT_EQ(DRVCOM_SET_RECEIVE_DIR(1, dir.file("xfer.log").c_str()), 0) << "a file is no folder";
  dir.write("xfer.log", "");
  EXPECT_EQ(DRVCOM_SET_RECEIVE_DIR(1, dir.file("xfer.log").c_str()), 0);
  const std::string unended(1024, 'U');
  EXPECT_EQ(DRVCOM_SET_RECEIVE_DIR(1, unended.c_str()), 0);
  EXPECT_EQ(DRVCOM_SET_RECEIVE_DIR(3, inbox.c_str()), 0) << "a line that is not open";
  DRVCOM_RECEIVE_FILES(1, 1, "", nullptr);
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(g_folder_seen.folder, inbox);

  // A relative folder is taken from the current one at the time it is set.
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(DRVCOM_SET_RECEIVE_DIR(1, "other"), 1);
  ASSERT_EQ(::chdir(here), 0);
  DRVCOM_RECEIVE_FILES(1, 1, "", nullptr);
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(g_folder_seen.folder, other);

  EXPECT_EQ(DRVCOM_SET_RECEIVE_DIR(1, ""), 1);
  DRVCOM_RECEIVE_FILES(1, 1, "", nullptr);
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(g_folder_seen.folder, "") << "back to the current folder";

  // The unload forgets every line's folder.
  unload_driver();
  run_port_exit_cleanup();
  ASSERT_TRUE(load_driver());
  ASSERT_EQ(DRVCOM_OPENPORT(2, 9600), 1);
  DRVCOM_RECEIVE_FILES(2, 1, "", nullptr);
  ASSERT_TRUE(wait_done(2));
  EXPECT_EQ(g_folder_seen.folder, "");
}

struct EngineCase {
  int32_t protocol;
  bool receive;
};

class EnginesNotBuiltTest : public BatchTest, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(EnginesNotBuiltTest, EveryBatchEndsAtOnceAsAFailureWithoutTouchingTheLine) {
  dir.write("file", "data");
  const std::string list = dir.file("file");
  if (GetParam().receive)
    DRVCOM_RECEIVE_FILES(1, GetParam().protocol, list.c_str(), nullptr);
  else
    DRVCOM_SEND_FILES(1, GetParam().protocol, list.c_str(), nullptr);
  ASSERT_TRUE(wait_done(1));
  expect_results(1, 0, 0, 0);
  EXPECT_EQ(DRVCOM_CPS(1), 0);
  EXPECT_TRUE(line->output.empty()) << "nothing was sent";
  EXPECT_TRUE(port_record(1).worker.empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, EnginesNotBuiltTest,
                         ::testing::Values(EngineCase{9, false}, EngineCase{0, true}));

class KermitBatchTest : public BatchTest, public ::testing::WithParamInterface<bool> {};

// Protocol 7 runs Kermit: a sender's S-init (or a receiver's wait for one)
// that nobody answers goes on until the user gives up, and ends with an E
// packet on the line, never reported as a success.
TEST_P(KermitBatchTest, ProtocolSevenRunsKermitUntilAborted) {
  const bool receive = GetParam();
  dir.write("file", "data");
  const std::string list = dir.file("file");
  if (receive)
    DRVCOM_RECEIVE_FILES(1, 7, list.c_str(), nullptr);
  else
    DRVCOM_SEND_FILES(1, 7, list.c_str(), nullptr);
  ::usleep(200000);
  EXPECT_EQ(DRVCOM_ISTRANSFILESDONE(1), 0) << "waiting for the other side";
  DRVCOM_ABORT_TRANSFER(1);
  ASSERT_TRUE(wait_done(1));
  expect_results(1, 0, 0, 0);
  const std::string sinit = "\x01- S~* @-#N3~(?\r";
  const std::string error = "\x01# E*\r";
  EXPECT_EQ(line->written(), receive ? error : sinit + error);
}

INSTANTIATE_TEST_SUITE_P(Directions, KermitBatchTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Receive" : "Send"); });

// Protocols 2 to 6 run the Xmodem and Ymodem engines: a batch nobody answers
// waits (a receiver inviting with its start character) until it is aborted,
// and ends as a failure with the cancel sequence.
struct WaitingCase {
  int32_t protocol;
  bool receive;
  const char* invitation;  // what the engine sends before anybody answers
  int32_t files;           // files begun: an Xmodem receiver has opened its file
};
class EnginesBuiltTest : public BatchTest, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(EnginesBuiltTest, ABatchNobodyAnswersEndsWhenAbortedWithTheCancelSequence) {
  dir.write("file", "data");
  const std::string list = dir.file(GetParam().receive ? "stored" : "file");
  if (GetParam().receive)
    DRVCOM_RECEIVE_FILES(1, GetParam().protocol, list.c_str(), nullptr);
  else
    DRVCOM_SEND_FILES(1, GetParam().protocol, list.c_str(), nullptr);
  ::usleep(300000);
  EXPECT_EQ(DRVCOM_ISTRANSFILESDONE(1), 0) << "the engine waits for the other end";
  EXPECT_EQ(DRVCOM_ABORT_TRANSFER(1), 1);
  ASSERT_TRUE(wait_done(1));
  expect_results(1, GetParam().files, 0, 0);
  const std::string cancel = std::string(10, '\x18') + std::string(10, '\b');
  EXPECT_EQ(line->written(), GetParam().invitation + cancel);
}

INSTANTIATE_TEST_SUITE_P(Protocols, EnginesBuiltTest,
                         ::testing::Values(WaitingCase{2, false, "", 0}, WaitingCase{3, true, "C", 1},
                                           WaitingCase{6, true, "G", 0}));

TEST_F(BatchTest, AnEmptySendListEndsAtOnceAsSuccess) {
  set_protocol_entry(EngineEntry::ZmodemSend, two_file_engine);
  g_seen = EngineRecord{};
  DRVCOM_SEND_FILES(1, 1, "", nullptr);
  ASSERT_TRUE(wait_done(1));
  expect_results(1, 0, 0, 1);
  EXPECT_EQ(g_seen.text, "<none>") << "the engine was not called";
}

TEST_F(BatchTest, ScriptedRunPublishesResultsLogsEachFileAndShowsTheTexts) {
  set_protocol_entry(EngineEntry::ZmodemSend, two_file_engine);
  const std::string log = dir.file("xfer.log");
  DRVCOM_SETLOGFILE(1, log.c_str());
  void* window = &display;
  DRVCOM_SEND_FILES(1, 1, "ONE.TXT,,TWO.TXT", window);
  ASSERT_TRUE(wait_done(1));

  expect_results(1, 2, 3000 + 200, 0);
  EXPECT_EQ(g_seen.text, "ONE.TXT,,TWO.TXT");
  EXPECT_EQ(g_seen.options, (std::vector<int32_t>{1006, 1017})) << "no transfer window unless configured";
  EXPECT_EQ(g_seen.rx_ring, 1024u);
  EXPECT_EQ(g_seen.tx_ring, 4096u);
  EXPECT_EQ(dir.read("xfer.log"),
            "/ z 3000 3000 2 C:\\OUT\\ONE.TXT\r\n/ z 200 200 0 C:\\OUT\\TWO.TXT\r\n! z -606 C:\\OUT\\TWO.TXT\r\n");

  // The first poll after the end wrote the last texts, then freed the record.
  std::lock_guard<std::mutex> lock(display.mutex);
  EXPECT_EQ(display.texts[103], "ZMODEM");
  EXPECT_EQ(display.texts[105], "TWO.TXT");
  EXPECT_EQ(display.texts[111], "File 2 of 2") << "two commas between two names: two files";
  EXPECT_EQ(display.texts[117], "200");
  EXPECT_EQ(display.texts[120], " N/A ") << "under one second into the file";
  EXPECT_EQ(display.gauges[300], 40);
  EXPECT_EQ(display.gauges[301], 0) << "the named files do not exist: nothing expected";
  for (void* w : display.windows) EXPECT_EQ(w, window);
  EXPECT_EQ(DRVCOM_ISTRANSFILESDONE(1), 1);
}

TEST_F(BatchTest, TheLastTextsAreShownEvenWhenTheyComeDuringThePollThatSeesTheEnd) {
  set_protocol_entry(EngineEntry::ZmodemSend, last_texts_engine);
  g_last_texts_stage = 0;
  // The first texts are being shown: the engine ends its file and its run,
  // and the poll goes on only once the worker has ended.
  display.on_text = [](int control) {
    if (control != 117 || g_last_texts_stage != 1) return;
    g_last_texts_stage = 2;
    for (int i = 0; i < 5000 && port_record(1).worker.running(); ++i) ::usleep(1000);
  };
  void* window = &display;
  DRVCOM_SEND_FILES(1, 1, "LAST.TXT", window);
  ASSERT_TRUE(wait_done(1));
  display.on_text = nullptr;
  EXPECT_EQ(g_last_texts_stage, 2);
  expect_results(1, 1, 3000, 1);
  std::lock_guard<std::mutex> lock(display.mutex);
  EXPECT_EQ(display.texts[117], "3000") << "the file's end was shown before the results were published";
  EXPECT_EQ(display.gauges[300], 100);
}

TEST_F(BatchTest, ReceiveOptionsComeFromTheConfigurationFile) {
  set_protocol_entry(EngineEntry::ZmodemReceive, two_file_engine);
  set_protocol_entry(EngineEntry::XmodemReceive, two_file_engine);
  dir.write("XFRCFG.INI", "[ZmodemReceiveOptions]\nBlockWhileDiskAccess=yes\nBlockSize=3000\n");
  set_zmodem_receive_buffer_length(0);
  DRVCOM_RECEIVE_FILES(1, 1, "ignored", nullptr);
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(g_seen.text, "<none>") << "Zmodem takes the names the sender gives";
  EXPECT_EQ(g_seen.options, (std::vector<int32_t>{1006, 1014}));
  EXPECT_EQ(g_seen.rx_ring, 4096u);
  EXPECT_EQ(g_seen.tx_ring, 1024u);
  EXPECT_EQ(zmodem_receive_buffer_length(), 3072);
  expect_results(1, 2, 3200, 0);

  DRVCOM_RECEIVE_FILES(1, 2, "STORE.BIN", nullptr);
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(g_seen.text, "STORE.BIN") << "Xmodem stores under the one name given";
  EXPECT_EQ(g_seen.options, (std::vector<int32_t>{1006, 1008}));
}

TEST(BlockSizes, RaisedRoundedAndCapped) {
  EXPECT_EQ(announced_block_size(100), 1024);
  EXPECT_EQ(announced_block_size(2048), 2048);
  EXPECT_EQ(announced_block_size(2049), 3072);
  EXPECT_EQ(announced_block_size(99999), 16384);
}

TEST_F(BatchTest, AFailedStartSendsTheCancelBurst) {
  const std::string burst = std::string(10, '\x18') + std::string(20, '\b');
  platform::ScopedCapture boxes;
  fail_next_worker_start();
  DRVCOM_SEND_FILES(1, 1, "a", nullptr);
  ASSERT_EQ(boxes.capture.boxes().size(), 1u);
  EXPECT_EQ(boxes.capture.boxes()[0].text, "Failed to start thread");
  EXPECT_EQ(boxes.capture.boxes()[0].caption, "Debug");
  EXPECT_EQ(line->written(), burst);
  EXPECT_EQ(DRVCOM_ISTRANSFILESDONE(1), 1);
  expect_results(1, 0, 0, 0);

  line->output.clear();
  fail_allocation_after(0);  // no memory for the record
  DRVCOM_SEND_FILES(1, 1, "a", nullptr);
  fail_allocation_after(-1);
  EXPECT_EQ(line->written(), burst);
  EXPECT_EQ(boxes.capture.boxes().size(), 1u);
  EXPECT_EQ(DRVCOM_ISTRANSFILESDONE(1), 1);
}

TEST_F(BatchTest, AListThatDoesNotEndWithinItsWindowIsRefused) {
  set_protocol_entry(EngineEntry::ZmodemSend, two_file_engine);
  std::unique_ptr<char[]> list(new char[1024]);
  std::memset(list.get(), 'n', 1024);
  DRVCOM_SEND_FILES(1, 1, list.get(), nullptr);
  EXPECT_EQ(DRVCOM_ISTRANSFILESDONE(1), 1);
  expect_results(1, 0, 0, 0);
}

TEST_F(BatchTest, TelnetBatchRunsOverTheAdaptorUntilAborted) {
  set_protocol_entry(EngineEntry::KermitSend, abortable_engine);
  ASSERT_EQ(DRVCOM_OPENPORT(256 + 3, 0), 1);
  g_wait_for_abort = true;
  DRVCOM_SEND_FILES(256 + 3, 7, "a", nullptr);
  EXPECT_EQ(DRVCOM_ISTRANSFILESDONE(256 + 3), 0);
  EXPECT_EQ(DRVCOM_DONE(256 + 3 + 1), 0) << "the launcher sees the line busy";
  EXPECT_TRUE(transfer_mark(3));
  EXPECT_EQ(DRVCOM_ABORT_TRANSFER(256 + 3), 259);
  ASSERT_TRUE(wait_done(256 + 3));
  expect_results(256 + 3, 0, 0, 0);
  EXPECT_TRUE(g_seen.telnet_mark);
  EXPECT_EQ(g_seen.modem_status, 255);
  EXPECT_EQ(g_seen.line_status, 96);
  EXPECT_EQ(TELNET_SPACE_USED_IN_TX_BUFFER(3), 5) << "the adaptor writes into the node's ring";
  EXPECT_FALSE(transfer_mark(3)) << "cleared by the poll that saw the end";
  EXPECT_EQ(live_port_count(), 1) << "the adaptor is gone; the serial line's object stays";
}

// A receiving engine on a telnet node reads what waits in the node through
// the adaptor: the bytes in order whichever call takes them, and the node
// asked a ringful at a time rather than once per byte.
struct AdaptorReads {
  std::string got;
  int node_reads = 0;
  int32_t used_after = -1;
};
AdaptorReads g_adaptor_reads;
int32_t (*g_node_read)(int32_t, void*, int32_t) = nullptr;
int32_t counting_node_read(int32_t node, void* buffer, int32_t count) {
  ++g_adaptor_reads.node_reads;
  return g_node_read(node, buffer, count);
}

int32_t adaptor_reading_engine(PortObject* port, const char* text, TraceHook, StatusHook, const int32_t* options) {
  note_call(port, text, options);
  AdaptorReads& r = g_adaptor_reads;
  auto& telnet = static_cast<TransferBatch*>(port->batch)->telnet;
  g_node_read = telnet.read_buffer;
  telnet.read_buffer = counting_node_read;
  // A byte at a time, a peek, then blocks that take the ring's rest and
  // what still waits in the node after it.
  for (int i = 0; i < 1500; ++i) {
    if (i == 700) r.got += static_cast<char>(port_call(port, &PortOperations::peek_char));
    const int32_t c = port_call(port, &PortOperations::read_char);
    if (c < 0) break;
    r.got += static_cast<char>(c);
  }
  receive_queue_unchecked(port->line_number, std::string(3000, 'z').c_str());
  char block[5000];
  while (port_call(port, &PortOperations::rx_used) > 0) {
    port_call(port, &PortOperations::read_block, static_cast<void*>(block), int32_t{sizeof block});
    r.got.append(block, port->last_count);
  }
  r.used_after = port_call(port, &PortOperations::rx_used);
  telnet.read_buffer = g_node_read;
  return 0;
}

TEST_F(BatchTest, ATelnetReceiveTakesTheNodesInputInOrderARingfulAtATime) {
  set_protocol_entry(EngineEntry::ZmodemReceive, adaptor_reading_engine);
  ASSERT_EQ(DRVCOM_OPENPORT(256 + 2, 0), 1);
  std::string waiting;  // no NUL (the queue takes text) and no 255 (a telnet command)
  for (int i = 0; i < 3000; ++i) waiting += static_cast<char>(1 + (i * 7 + i / 250) % 250);
  receive_queue_unchecked(2, waiting.c_str());
  g_adaptor_reads = AdaptorReads{};
  DRVCOM_RECEIVE_FILES(256 + 2, 1, dir.path().c_str(), nullptr);
  ASSERT_TRUE(wait_done(256 + 2));
  const AdaptorReads& r = g_adaptor_reads;
  // The peek saw the 701st byte without taking it.
  const std::string expected = waiting.substr(0, 700) + waiting[700] + waiting.substr(700) + std::string(3000, 'z');
  EXPECT_EQ(r.got.size(), expected.size());
  EXPECT_TRUE(r.got == expected) << "bytes out of order or lost";
  EXPECT_EQ(r.used_after, 0);
  EXPECT_LE(r.node_reads, 8) << "the node was asked " << r.node_reads << " times";
}

// ---- what a batch reports of the files it was offered ----------------------

// One report of a scripted run: the event, the file, its position, the
// job's status then, and offers refused by name since the last report.
struct Report {
  int32_t event;
  const char* name;
  int32_t position;
  int32_t status = 0;
  int32_t refused = 0;
};
std::vector<Report> g_reports;
int32_t g_run_result = 0;

// Plays g_reports through the status hook as a protocol run would (a
// receiver resets a skip before it goes on) and returns g_run_result.
int32_t reporting_engine(PortObject* port, const char* text, TraceHook, StatusHook hook, const int32_t* options) {
  note_call(port, text, options);
  TransferJob job;
  job.port = port;
  job.kind = kKindZmodem;
  for (const Report& r : g_reports) {
    job.event = r.event;
    job.file_name = r.name;
    job.position = r.position;
    job.file_size = 100000;
    job.status = r.status;
    job.offers_refused += r.refused;
    hook(&job);
    if (job.status == kFileSkipped) job.status = 0;
  }
  return g_run_result;
}

struct OfferCase {
  const char* name;
  char direction;
  std::vector<Report> reports;
  int32_t result;
  int32_t files, bytes, success;
  const char* log;
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class OfferTest : public BatchTest, public ::testing::WithParamInterface<OfferCase> {};

// A batch reads as a success only when its run returned no error and,
// receiving, the last file offered was stored whole; a run that ends with
// a file in hand counts what of it crossed the line and logs it with the
// failure; every failure has its line in the log after the file's.
TEST_P(OfferTest, ResultsAndLogSayWhatWasStored) {
  const OfferCase& c = GetParam();
  set_protocol_entry(c.direction == 'R' ? EngineEntry::ZmodemReceive : EngineEntry::ZmodemSend, reporting_engine);
  g_reports = c.reports;
  g_run_result = c.result;
  DRVCOM_SETLOGFILE(1, dir.file("xfer.log").c_str());
  if (c.direction == 'R')
    DRVCOM_RECEIVE_FILES(1, 1, "", nullptr);
  else
    DRVCOM_SEND_FILES(1, 1, "C:\\OUT\\A.TXT", nullptr);
  ASSERT_TRUE(wait_done(1));
  expect_results(1, c.files, c.bytes, c.success);
  EXPECT_EQ(dir.read("xfer.log"), c.log);
}

const OfferCase kOfferCases[] = {
    {"TheOnlyFileRefusedByName", 'R', {{kEventProgress, nullptr, 0, 0, 1}, {kEventRunEnd, nullptr, 0}}, 0,
     0, 0, 0, ""},
    {"TheOnlyFileSkipped", 'R', {{kEventFileStart, "A.TXT", 0, kFileSkipped}, {kEventRunEnd, "A.TXT", 0}}, 1,
     1, 0, 0, "/ Z 0 0 0 A.TXT\r\n! Z -620 A.TXT\r\n"},
    {"StoredThenTheLastRefused", 'R',
     {{kEventFileStart, "A.TXT", 0}, {kEventFileEnd, "A.TXT", 100}, {kEventProgress, nullptr, 0, 0, 1},
      {kEventRunEnd, nullptr, 0}},
     1, 1, 100, 0, "/ Z 100 100 0 A.TXT\r\n"},
    {"RefusedThenStored", 'R',
     {{kEventProgress, nullptr, 0, 0, 1}, {kEventFileStart, "A.TXT", 0}, {kEventFileEnd, "A.TXT", 100},
      {kEventRunEnd, "A.TXT", 100}},
     1, 1, 100, 1, "/ Z 100 100 0 A.TXT\r\n"},
    {"NothingOffered", 'R', {{kEventRunEnd, nullptr, 0}}, 0, 0, 0, 1, ""},
    {"NotStoredWhole", 'R',
     {{kEventFileStart, "A.TXT", 0}, {kEventProgress, "A.TXT", 4096}, {kEventFileEnd, "A.TXT", 4096, kFileWriteFailed},
      {kEventRunEnd, "A.TXT", 4096, kFileWriteFailed}},
     kFileWriteFailed, 1, 4096, 0, "/ Z 4096 4096 0 A.TXT\r\n! Z -607 A.TXT\r\n"},
    {"CutOffByTheRunsEnd", 'R',
     {{kEventFileStart, "BIG.BIN", 0}, {kEventProgress, "BIG.BIN", 94848},
      {kEventRunEnd, "BIG.BIN", 94848, kErrorLimit}},
     kErrorLimit, 1, 94848, 0, "/ Z 94848 94848 0 BIG.BIN\r\n! Z -610 BIG.BIN\r\n"},
    {"ASendCutOffByTheRunsEnd", 'S',
     {{kEventFileStart, "C:\\OUT\\A.TXT", 0}, {kEventProgress, "C:\\OUT\\A.TXT", 65081},
      {kEventRunEnd, "C:\\OUT\\A.TXT", 65081, kCancelledByRemote}},
     kCancelledByRemote, 1, 65081, 0, "/ z 65081 65081 0 C:\\OUT\\A.TXT\r\n! z -606 C:\\OUT\\A.TXT\r\n"},
    {"ASendThatCouldNotOpenItsFile", 'S', {{kEventRunEnd, "C:\\OUT\\A.TXT", 0, kFileOpenFailed}},
     kFileOpenFailed, 0, 0, 0, "! z -602 C:\\OUT\\A.TXT\r\n"},
    {"ARunThatFailedOutsideAnyFile", 'R',
     {{kEventFileStart, "A.TXT", 0}, {kEventFileEnd, "A.TXT", 100}, {kEventRunEnd, "A.TXT", 100, kCancelledByRemote}},
     kCancelledByRemote, 1, 100, 0, "/ Z 100 100 0 A.TXT\r\n! Z -606\r\n"},
    {"ASendWhoseFileTheReceiverSkipped", 'S',
     {{kEventFileStart, "C:\\OUT\\A.TXT", 0}, {kEventFileEnd, "C:\\OUT\\A.TXT", 0}, {kEventRunEnd, nullptr, 0}}, 1,
     1, 0, 1, "/ z 0 0 0 C:\\OUT\\A.TXT\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, OfferTest, ::testing::ValuesIn(kOfferCases),
                         [](const ::testing::TestParamInfo<OfferCase>& info) { return info.param.name; });

// A good batch's results stay readable after its line is closed (or its
// node shut down), and after the line opens again, until the next batch on
// the line starts.
TEST_F(BatchTest, ResultsStayAfterTheLineClosesUntilTheNextBatchStarts) {
  struct Case {
    int32_t line;
    void (*close)(int32_t);
  };
  const Case cases[] = {{1, DRVCOM_CLOSEPORT}, {1, DRVCOM_CLOSEPORTHOT}, {256 + 4, DRVCOM_SHUTDOWNNODE}};
  set_protocol_entry(EngineEntry::ZmodemSend, reporting_engine);
  g_reports = {{kEventFileStart, "A.TXT", 0}, {kEventFileEnd, "A.TXT", 3000}, {kEventRunEnd, nullptr, 0}};
  g_run_result = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.line > 255) {  // a serial line is open already
      ASSERT_EQ(DRVCOM_OPENPORT(c.line, 9600), 1);
    }
    DRVCOM_SEND_FILES(c.line, 1, "A.TXT", nullptr);
    ASSERT_TRUE(wait_done(c.line));
    expect_results(c.line, 1, 3000, 1);
    const int32_t cps = DRVCOM_CPS(c.line);
    c.close(c.line);
    expect_results(c.line, 1, 3000, 1);
    EXPECT_EQ(DRVCOM_CPS(c.line), cps);
    ASSERT_EQ(DRVCOM_OPENPORT(c.line, 9600), 1);
    expect_results(c.line, 1, 3000, 1);
    DRVCOM_SEND_FILES(c.line, 9, "A.TXT", nullptr);  // no such protocol: ends at once
    ASSERT_TRUE(wait_done(c.line));
    expect_results(c.line, 0, 0, 0);
  }
  expect_results(512 + 1, 0, 0, 0);
}

// ---- what no batch may wait on ---------------------------------------------

// The transfer log is a regular file or none: a FIFO (no reader would hold
// the batch in the open; a reader would get the log instead of a file) or
// a folder is left alone, the batch runs without a log, and the driver's
// event log says why.
TEST_F(BatchTest, ALogThatIsNoRegularFileIsLeftAloneAndTheBatchRunsWithout) {
  dir.write("DRVTCPIP.INI", "[SETUP]\r\nLogFile=" + dir.file("iplog") + "\r\n");
  run_telnet_startup();
  set_protocol_entry(EngineEntry::ZmodemSend, two_file_engine);
  const std::string fifo = dir.file("fifo"), folder = dir.file("folder");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const bool reader : {false, true}) {
    for (const std::string& log : {fifo, folder}) {
      SCOPED_TRACE(log + (reader ? " (read)" : ""));
      const int held = reader && log == fifo ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      DRVCOM_SETLOGFILE(1, log.c_str());
      DRVCOM_SEND_FILES(1, 1, "ONE.TXT TWO.TXT", nullptr);
      const bool done = wait_done(1);
      if (!done) {
        // The worker waits in the log's open for a reader: be one, so that
        // the test can end.
        const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        wait_done(1);
        ::close(release);
      }
      ASSERT_TRUE(done) << "the batch waited for the log";
      expect_results(1, 2, 3200, 0);
      if (held >= 0) {
        char got[16];
        EXPECT_LE(::read(held, got, sizeof got), 0) << "the log went into the FIFO";
        ::close(held);
      }
    }
  }
  const std::string events = dir.read("iplog");
  EXPECT_NE(events.find("Transfer log not a regular file, not used:"), std::string::npos) << events;
  EXPECT_NE(events.find(fifo), std::string::npos) << events;
}

// A send list item that names a FIFO is not opened to learn its size (it
// would hold the batch until something wrote to it): only a regular file's
// size counts towards the batch's total.
TEST_F(BatchTest, SizingTheSendListOpensNothing) {
  set_protocol_entry(EngineEntry::ZmodemSend, reporting_engine);
  dir.write("a.txt", std::string(1000, 'a'));
  dir.write("b.txt", std::string(3000, 'b'));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  g_reports = {{kEventFileStart, "A", 0}, {kEventProgress, "A", 500}, {kEventProgress, "A", 600},
               {kEventProgress, "A", 700}, {kEventFileEnd, "A", 1000}, {kEventRunEnd, nullptr, 0}};
  g_run_result = 1;
  void* window = &display;
  DRVCOM_SEND_FILES(1, 1, (dir.file("a.txt") + " " + dir.file("fifo") + " " + dir.file("b.txt")).c_str(), window);
  const bool done = wait_done(1);
  if (!done) {
    const int release = ::open(dir.file("fifo").c_str(), O_WRONLY | O_NONBLOCK);
    wait_done(1);
    ::close(release);
  }
  ASSERT_TRUE(done) << "the batch waited on the FIFO";
  std::lock_guard<std::mutex> lock(display.mutex);
  EXPECT_EQ(display.gauges[301], 1000 * 100 / 4000) << "a.txt and b.txt make the total";
}

// An abort ends a run that waits for the line at once, however long it
// would wait, not at its next progress check.
std::atomic<int> g_waiting_stage{0};
std::atomic<int32_t> g_wait_result{0};
int32_t waiting_engine(PortObject* port, const char* text, TraceHook, StatusHook, const int32_t* options) {
  note_call(port, text, options);
  g_waiting_stage = 1;
  for (int i = 0; i < 5000 && g_waiting_stage == 1; ++i) ::usleep(1000);
  g_wait_result = read_char_timed(port, 20000);
  return g_wait_result;
}

TEST_F(BatchTest, AnAbortEndsAWaitForTheLineAtOnce) {
  set_protocol_entry(EngineEntry::KermitReceive, waiting_engine);
  g_waiting_stage = 0;
  DRVCOM_RECEIVE_FILES(1, 7, "", nullptr);
  ASSERT_TRUE(eventually_true([] { return g_waiting_stage == 1; }));
  DRVCOM_ABORT_TRANSFER(1);
  g_waiting_stage = 2;
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(g_wait_result, kAbortedByUser);
  expect_results(1, 0, 0, 0);
}

// A worker the system holds in a call (a file system that does not answer)
// does not hold the close: the line closes for the host after the stop's
// limit, the batch reads as failed, and the line's device stays open under
// the worker, the line refusing a new open, until the worker lets go.
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
bool g_held = false, g_let_go = false;
int32_t held_engine(PortObject* port, const char* text, TraceHook, StatusHook hook, const int32_t* options) {
  note_call(port, text, options);
  TransferJob job;
  job.port = port;
  job.event = kEventFileStart;
  job.file_name = "HELD.BIN";
  hook(&job);
  job.event = kEventProgress;
  job.position = 700;
  hook(&job);
  std::unique_lock<std::mutex> lock(g_hold_mutex);
  g_held = true;
  g_hold_changed.notify_all();
  g_hold_changed.wait(lock, [] { return g_let_go; });
  return kFileWriteFailed;
}

// The test clock for one test: a stop's limit passes without waiting.
struct ManualClockInUse {
  ManualClockInUse() { platform::set_clock(&clock); }
  ~ManualClockInUse() { platform::set_clock(nullptr); }
  platform::ManualClock clock;
};

TEST_F(BatchTest, AWorkerTheSystemHoldsDoesNotHoldTheClose) {
  ManualClockInUse manual;
  set_protocol_entry(EngineEntry::ZmodemReceive, held_engine);
  g_held = g_let_go = false;
  DRVCOM_RECEIVE_FILES(1, 1, "", nullptr);
  {
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    ASSERT_TRUE(g_hold_changed.wait_for(lock, std::chrono::seconds(10), [] { return g_held; }));
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    DRVCOM_CLOSEPORT(1);
    closed = true;
  });
  const bool close_returned = eventually_true([&] { return closed.load(); });
  {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    EXPECT_FALSE(g_let_go);
    if (!close_returned) {
      g_let_go = true;  // the close waits for the worker: let it go, so the test ends
      g_hold_changed.notify_all();
    }
  }
  closer.join();
  ASSERT_TRUE(close_returned) << "the close waited for the worker";
  EXPECT_EQ(DRVCOM_ISTRANSFILESDONE(1), 1);
  expect_results(1, 1, 700, 0);
  EXPECT_FALSE(line->closed) << "the device stays open under the worker";
  EXPECT_EQ(DRVCOM_OPENPORT(1, 9600), 0) << "not opened again beside the worker";
  {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_let_go = true;
    g_hold_changed.notify_all();
  }
  EXPECT_TRUE(eventually_true([] { return DRVCOM_OPENPORT(1, 9600) == 1; })) << "opened once the worker let go";
  EXPECT_TRUE(line->closed) << "the worker closed the device it was left";
  expect_results(1, 1, 700, 0);
}

// The status hook on a record of its own, with the test clock.
class StatusHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&clock);
    clock.set_local_time({100, 1, 1, 10, 0, 0, 0});
    port.batch = &batch;
    job.port = &port;
    batch.window = &port;  // any window
    batch.protocol = 1;
    batch.abort_flag = &abort;
  }
  void TearDown() override { platform::set_clock(nullptr); }
  void report(int32_t event, int32_t position, int32_t block = 1) {
    job.event = event;
    job.position = position;
    job.block_number = block;
    batch_status_hook(&job);
  }
  std::string text(DisplayText t) { return batch.texts[t]; }
  void seconds(int s) { clock.advance(static_cast<uint32_t>(s) * 1000); }

  platform::ManualClock clock;
  ScratchDir dir;
  TransferBatch batch;
  PortObject port;
  TransferJob job;
  std::atomic<uint8_t> abort{0};
};

TEST_F(StatusHookTest, TextsAndEstimatesOfTheLastFile) {
  dir.write("f1", std::string(10240, 'x'));
  batch.list = dir.file("f1");
  job.file_name = "C:\\IN\\F1.BIN";
  job.file_size = 10240;
  job.block_length = 1024;
  report(kEventFileStart, 0);
  EXPECT_STREQ(batch.file_count, "File 1 of 1");
  EXPECT_STREQ(batch.base_name, "F1.BIN");
  seconds(4);
  report(kEventProgress, 4096, 5);
  EXPECT_EQ(batch.total_expected, 10240);
  EXPECT_EQ(text(kTextCps), "1024");
  EXPECT_EQ(text(kTextTotalBlocks), "10");
  EXPECT_EQ(text(kTextBlocksDone), "5");
  EXPECT_EQ(text(kTextBlocksLeft), "5");
  EXPECT_EQ(text(kTextFileEstimate), "00:10");
  EXPECT_EQ(text(kTextFileElapsed), "00:04");
  EXPECT_EQ(text(kTextFileLeft), "00:06");
  EXPECT_EQ(text(kTextBatchEstimate), "00:10");
  EXPECT_EQ(text(kTextBatchLeft), "00:06") << "the last file's time left is the batch's";
  EXPECT_EQ(batch.file_percent, 40);
  EXPECT_EQ(batch.batch_percent, 40);
  EXPECT_EQ(batch.texts_changed, 1);

  report(kEventProgress, 4500, 6);  // due at once after the window was first seen
  EXPECT_EQ(text(kTextFileBytes), "4500");
  report(kEventProgress, 5000, 6);
  EXPECT_EQ(text(kTextFileBytes), "4500") << "at most one recomputation every 2 seconds";
  seconds(2);
  report(kEventProgress, 6144, 7);
  EXPECT_EQ(text(kTextFileBytes), "6144");
  EXPECT_EQ(batch.file_bytes, 6144);
}

TEST_F(StatusHookTest, OtherFilesCountDownTheBatchAndAbortStopsTheRun) {
  dir.write("a", std::string(2000, 'a'));
  dir.write("b", std::string(8000, 'b'));
  batch.list = dir.file("a") + " ; " + dir.file("b");
  job.file_name = "A";
  job.file_size = 2000;
  report(kEventFileStart, 0);
  EXPECT_EQ(batch.files_expected, 2);
  seconds(1);
  report(kEventProgress, 100);
  seconds(1);
  report(kEventProgress, 200);
  EXPECT_EQ(batch.total_expected, 10000);
  EXPECT_EQ(text(kTextCps), "100");
  EXPECT_EQ(text(kTextBatchEstimate), "01:40");
  EXPECT_EQ(text(kTextBatchLeft), "01:38");
  EXPECT_EQ(text(kTextTotalBlocks), "") << "no block in hand yet";
  EXPECT_EQ(job.status, 0);
  abort = 1;
  report(kEventProgress, 300);
  EXPECT_EQ(job.status, kAbortedByUser);
}

TEST_F(StatusHookTest, ReceivingCountsFilesAsTheyArrive) {
  batch.receiving = 1;
  job.file_name = nullptr;
  job.file_size = 700;
  report(kEventFileStart, 0);
  EXPECT_STREQ(batch.file_count, "File 1 of 1");
  EXPECT_STREQ(batch.current_name, "<Unknown>");
  report(kEventFileEnd, 700);
  report(kEventFileStart, 0);
  EXPECT_STREQ(batch.file_count, "File 2 of 2");
  EXPECT_EQ(batch.total_expected, 1400);
  EXPECT_EQ(batch.bytes_done, 700);
}

TEST_F(StatusHookTest, LogLineAcrossMidnightHasAPositiveRate) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  batch.log_fd = fds[1];
  clock.set_local_time({100, 1, 1, 23, 59, 50, 0});
  job.file_name = "NIGHT.ZIP";
  report(kEventFileStart, 0);
  clock.set_local_time({100, 1, 2, 0, 0, 10, 0});
  report(kEventFileEnd, 4000);
  batch.protocol = 7;
  batch.receiving = 1;
  batch.file_start = 0;
  batch.file_bytes = 5;
  std::snprintf(batch.current_name, sizeof batch.current_name, "%s", "SAME.SEC");
  clock.set_local_time({100, 1, 2, 0, 0, 0, 0});
  write_log_line(&batch);
  ::close(fds[1]);
  char got[256] = {};
  ssize_t n = ::read(fds[0], got, sizeof got - 1);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(got, "/ z 4000 200 0 NIGHT.ZIP\r\n/ T 5 5 0 SAME.SEC\r\n");
}

}  // namespace
}  // namespace corvane::linedrv
