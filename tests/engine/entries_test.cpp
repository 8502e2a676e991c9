// The entry points' front: which option codes each entry accepts, the
// parsed options, the job a run starts from, and the answer of an entry.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "linedrv/engine/entries.h"
#include "linedrv/engine/file_walker.h"
#include "tests/engine/engine_test_support.h"
#include "tests/linedrv/test_support.h"

namespace corvane::linedrv::testing {
namespace {

// One row per entry: the entry, its test name, and the codes it accepts besides 1001, which every
// entry takes.
struct EntryCodes {
  EngineEntry entry;
  const char* name;
  std::set<int32_t> accepted;  // besides 1001
};

const EntryCodes kTable[] = {
    {EngineEntry::KermitSend, "KermitSend", {1002, 1003, 1004, 1005, 1006, 1007, 1009}},
    {EngineEntry::KermitReceive, "KermitReceive", {1003, 1004, 1005, 1006, 1007}},
    {EngineEntry::XmodemSend, "XmodemSend", {1006, 1007, 1008, 1016}},
    {EngineEntry::XmodemReceive, "XmodemReceive", {1006, 1007, 1008}},
    {EngineEntry::Xmodem1kSend, "Xmodem1kSend", {1006, 1007, 1011, 1016}},
    {EngineEntry::Xmodem1kReceive, "Xmodem1kReceive", {1006, 1007, 1011}},
    {EngineEntry::YmodemSend, "YmodemSend", {1005, 1006, 1007, 1009, 1011, 1016}},
    {EngineEntry::YmodemReceive, "YmodemReceive", {1005, 1006, 1007, 1011}},
    {EngineEntry::ZmodemSend, "ZmodemSend", {1005, 1006, 1007, 1009, 1014, 1017, 1018, 1019, 1020, 1021, 1022, 1023}},
    {EngineEntry::ZmodemReceive, "ZmodemReceive", {1005, 1006, 1007, 1014, 1015}},
};

// What the fake protocol saw of its job.
struct Seen {
  int runs = 0;
  TransferJob job;
  std::string file_name;
  std::vector<std::string> names;
  std::vector<int32_t> events;
};
// Global because fake_run is a plain function; SetUp resets it before each test.
Seen g_seen;

void fake_run(TransferJob& job) {
  ++g_seen.runs;
  g_seen.job = job;
  // The copy's pointers are cleared. Their contents are kept instead as file_name and names.
  g_seen.job.file_list = nullptr;
  g_seen.job.file_name = nullptr;
  if (job.file_name != nullptr) g_seen.file_name = job.file_name;
  if (job.file_list != nullptr)
    while (job.file_list->next()) g_seen.names.push_back(job.file_list->full_name());
  // After this runner the tests expect the entry to answer 2. When a runner also sets a status,
  // the status is answered instead (see the failing runner below).
  job.files_opened = 2;
}
const ProtocolRunner kFakeRunner{nullptr, fake_run};

void recording_hook(TransferJob* job) {
  g_seen.events.push_back(job->event);
  // Records each status event, then answers with kEventProgress.
  job->event = kEventProgress;
}

class EntryTest : public EngineTest, public ::testing::WithParamInterface<EntryCodes> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_seen = Seen{};
    // Every entry's runner is replaced by the fake, and the previous runners are kept in saved_
    // for TearDown to put back.
    for (int i = 0; i < kEngineEntryCount; ++i)
      saved_[i] = register_protocol_runner(static_cast<EngineEntry>(i), &kFakeRunner);
  }
  void TearDown() override {
    for (int i = 0; i < kEngineEntryCount; ++i) register_protocol_runner(static_cast<EngineEntry>(i), saved_[i]);
    EngineTest::TearDown();
  }
  // Appends the 0 that ends the list. The vector lives until run_entry returns, so `c.options`
  // stays valid. The call always uses end A of the pair.
  int32_t call(EngineEntry entry, const char* text, std::vector<int32_t> options, std::string folder = "") {
    options.push_back(0);
    EntryCall c;
    c.port = pair.a();
    c.text = text;
    c.trace = TraceLog::hook;
    c.status = recording_hook;
    c.options = options.data();
    c.receive_folder = std::move(folder);
    return run_entry(entry, c);
  }
  PortPair pair{4096};
  const ProtocolRunner* saved_[kEngineEntryCount] = {};
};

TEST_P(EntryTest, AcceptsItsOwnCodesAndRefusesEveryOtherBeforeAnythingRuns) {
  const EntryCodes& e = GetParam();
  for (int32_t code = 1000; code <= 1024; ++code) {
    SCOPED_TRACE(code);
    const bool accepted = code == 1001 || e.accepted.count(code) > 0;
    EXPECT_EQ(option_accepted(e.entry, code), accepted);
    // The abort key and start timeout codes take a value, so they get 5 before the 0. Otherwise
    // the terminator would be read as their value.
    const bool value = code == kOptionAbortKey || code == kOptionStartTimeout;
    const std::vector<int32_t> list = value ? std::vector<int32_t>{1001, code, 5, 0} : std::vector<int32_t>{1001, code, 0};
    TransferOptions options;
    // parse_options agrees with option_accepted for every code from 1000 to 1024: 0 when accepted,
    // kBadOption when not.
    EXPECT_EQ(parse_options(e.entry, list.data(), &options), accepted ? 0 : kBadOption);
  }
  // 1010 is no code at all: every entry refuses it, and nothing is sent.
  g_seen = Seen{};
  // A refused code stops the entry before the runner starts and before anything reaches the port:
  // offered(End::A) stays 0.
  EXPECT_EQ(call(e.entry, "whatever", {1006, 1010}), kBadOption);
  EXPECT_EQ(g_seen.runs, 0);
  EXPECT_EQ(pair.offered(End::A), 0u);
  EXPECT_EQ(call(e.entry, "whatever", {1001, 1001}), 2);  // 1001 is ignored by all
  EXPECT_EQ(g_seen.runs, 1);
}

INSTANTIATE_TEST_SUITE_P(AllEntries, EntryTest, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<EntryCodes>& info) { return info.param.name; });

TEST(OptionListTest, ParsesValuesFlagsAndManagementCodes) {
  TransferOptions o;
  // 1007 takes 3 as the abort key. The later 1009, 1014, 1017 and 1021 are flags and a management
  // code; 1021 gives management 6.
  const int32_t list[] = {1005, 1006, 1007, 3, 1009, 1014, 1017, 1021, 0};
  ASSERT_EQ(parse_options(EngineEntry::ZmodemSend, list, &o), 0);
  EXPECT_TRUE(o.keep_path && o.carrier_watch && o.descend && o.resume && o.no_window);
  EXPECT_TRUE(o.abort_key_given);
  EXPECT_EQ(o.abort_key, 3);
  EXPECT_EQ(o.management, 6);
  const int32_t management[][2] = {{1018, 1}, {1019, 3}, {1020, 4}, {1021, 6}, {1022, 7}, {1023, 5}};
  // Each single-code list sets management on its own, so every parse replaces the previous value.
  for (const auto& m : management) {
    const int32_t one[] = {m[0], 0};
    ASSERT_EQ(parse_options(EngineEntry::ZmodemSend, one, &o), 0);
    EXPECT_EQ(o.management, m[1]);
  }
  // 1016 takes 2500 as the answer timeout, and 1008 sets checksum.
  const int32_t timeout[] = {1016, 2500, 1008, 0};
  ASSERT_EQ(parse_options(EngineEntry::XmodemSend, timeout, &o), 0);
  EXPECT_EQ(o.answer_timeout_ms, 2500);
  EXPECT_TRUE(o.checksum);
  // A value code at the list's end: its 0 value ends the list too.
  const int32_t cut[] = {1007, 0};
  ASSERT_EQ(parse_options(EngineEntry::KermitReceive, cut, &o), 0);
  EXPECT_EQ(o.abort_key, 0);
  EXPECT_EQ(parse_options(EngineEntry::KermitReceive, nullptr, &o), 0);
  // A null list still resets the abort key to kDefaultAbortKey, so the 0 left by the previous
  // parse does not carry over.
  EXPECT_EQ(o.abort_key, kDefaultAbortKey);
  // The streaming option changes the kind.
  TransferOptions streaming;
  streaming.streaming = true;
  EXPECT_EQ(entry_kind(EngineEntry::Xmodem1kSend, streaming), kKindXmodem1kG);
  EXPECT_EQ(entry_kind(EngineEntry::YmodemReceive, streaming), kKindYmodemG);
  EXPECT_EQ(entry_kind(EngineEntry::Xmodem1kReceive, TransferOptions{}), kKindXmodem1k);
}

using EntryFrontTest = EntryTest;

TEST_F(EntryFrontTest, ASenderGetsItsWalkerAndTheJobItsDefaults) {
  corvane::linedrv::testing::ScratchDir dir;
  dir.write("one.txt", "1");
  dir.write("two.txt", "22");
  // No 1007 is given, so the job's abort key comes from this process-wide default, 3.
  set_default_abort_key(3);
  EXPECT_EQ(call(EngineEntry::ZmodemSend, (dir.path() + "/*.txt").c_str(), {1006, 1005, 1014}), 2);
  ASSERT_EQ(g_seen.runs, 1);
  // The wildcard is expanded by the walker, and the runner sees both matches as full paths.
  EXPECT_EQ(g_seen.names, (std::vector<std::string>{dir.path() + "/one.txt", dir.path() + "/two.txt"}));
  const TransferJob& j = g_seen.job;
  EXPECT_EQ(j.kind, kKindZmodem);
  EXPECT_EQ(j.sending, 1);
  EXPECT_EQ(j.strip_path, 0);
  EXPECT_EQ(j.carrier_watch, 1);
  EXPECT_EQ(j.abort_key, 3);
  EXPECT_TRUE(j.options.resume);
  EXPECT_EQ(j.port, pair.a());
  // The entry installs call_idle_hook on the port before running.
  EXPECT_EQ(pair.a()->idle_hook, &call_idle_hook);
  // Zmodem reports its end itself: the front adds no progress check.
  EXPECT_TRUE(g_seen.events.empty());
}

TEST_F(EntryFrontTest, KermitAndXmodemRunsEndWithEventThreeAndTheStatusWins) {
  ProtocolRunner failing{nullptr, [](TransferJob& job) {
                           job.files_opened = 1;
                           job.status = kCancelledByRemote;
                         }};
  register_protocol_runner(EngineEntry::KermitReceive, &failing);
  EXPECT_EQ(call(EngineEntry::KermitReceive, nullptr, {}), kCancelledByRemote);
  // The answer is the runner's status, not 2, and the front reports exactly one kEventRunEnd
  // afterwards.
  EXPECT_EQ(g_seen.events, std::vector<int32_t>{kEventRunEnd});

  g_seen = Seen{};
  corvane::linedrv::testing::ScratchDir root;
  corvane::linedrv::testing::ScopedEnv env;
  // With CORVANE_DRIVE_C unset, drive C maps to CORVANE_ROOT's c directory, so "C:\IN\FILE.BIN"
  // becomes root/c/in/FILE.BIN. The given folder is only stored in receive_folder.
  env.set("CORVANE_ROOT", root.path());
  env.set("CORVANE_DRIVE_C", std::nullopt);
  std::filesystem::create_directories(root.path() + "/c/in");
  EXPECT_EQ(call(EngineEntry::XmodemReceive, "C:\\IN\\FILE.BIN", {1008}, "/ignored"), 2);
  EXPECT_EQ(g_seen.events, std::vector<int32_t>{kEventRunEnd});
  EXPECT_EQ(g_seen.file_name, "C:\\IN\\FILE.BIN");
  EXPECT_TRUE(g_seen.job.options.checksum);
  EXPECT_EQ(g_seen.job.sending, 0);
  EXPECT_EQ(g_seen.job.receive_folder, "/ignored");
  EXPECT_EQ(g_seen.job.local_path, root.path() + "/c/in/FILE.BIN");

  g_seen = Seen{};
  // 1011 makes YmodemReceive run as kKindYmodemG, and this run gets no end event from the front.
  EXPECT_EQ(call(EngineEntry::YmodemReceive, nullptr, {1011}), 2);
  EXPECT_EQ(g_seen.job.kind, kKindYmodemG);
  EXPECT_TRUE(g_seen.events.empty());
}

TEST_F(EntryFrontTest, AnEntryWithoutAProtocolAnswersNotBuilt) {
  // With no runner registered, the entry answers kEngineNotBuilt and nothing is sent. engine_entry
  // still maps each entry to its function.
  register_protocol_runner(EngineEntry::KermitSend, nullptr);
  EXPECT_EQ(kermit_send(pair.a(), "x", nullptr, nullptr, nullptr), kEngineNotBuilt);
  EXPECT_EQ(engine_entry(EngineEntry::KermitSend), &kermit_send);
  EXPECT_EQ(engine_entry(EngineEntry::ZmodemReceive), &zmodem_receive);
  EXPECT_EQ(pair.offered(End::A), 0u);
}

}  // namespace
}  // namespace corvane::linedrv::testing
