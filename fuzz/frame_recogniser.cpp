// Fuzz target: the frame recogniser of the interface library. The input is
// what a peer sends (after one byte that picks how much each driver read
// hands over); every byte goes through the header marks, the capture, the
// check value, the answers, the transfer effects and the frame queue.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvlib/library.h"
#include "fuzz/fuzz_support.h"
#include "tests/corvlib/fake_driver.h"

namespace {

using corvane::corvlib::FrameRecord;
using corvane::corvlib::Library;
using corvane::corvlib::PortState;
using corvane::corvlib::testing::FakeWorld;
namespace cv = corvane::corvlib;

constexpr int32_t kPort = 5;

// The in-memory test drivers, their entries looked up once for the run
// rather than once per input.
class FakeLoader : public cv::DriverLoader {
 public:
  void* load(const std::string& name, const void*) override {
    return name == "NETDRV.DLL" ? &net_ : name == "LINEDRV.DLL" ? &line_ : nullptr;
  }
  void* find(void* library, const char* symbol) override {
    auto& cache = library == &net_ ? net_ : line_;
    auto it = cache.find(symbol);
    if (it == cache.end()) {
      void* entry = library == &net_ ? cv::testing::fake_netdrv_symbol(symbol)
                                     : cv::testing::fake_linedrv_symbol(symbol);
      it = cache.emplace(symbol, entry).first;
    }
    return it->second;
  }
  // The fake drivers are tables of this process: nothing to unload.
  void release(void*) override {}

 private:
  std::unordered_map<std::string, void*> net_, line_;
};

struct Run {
  corvane::fuzz::QuietBoxes boxes;
  corvane::fuzz::RunDirectory receive{"frames"};
  FakeLoader loader;
};

bool kept_from_queue(int32_t command) {
  return (command >= 1998 && command <= 2004) || (command >= 11999 && command <= 12004);
}

void check_state(const PortState& ps) {
  CORVANE_FUZZ_CHECK(ps.queue_count <= cv::kQueueMax);
  CORVANE_FUZZ_CHECK(ps.text_count >= 0 && ps.text_count <= cv::kTextStreamMax);
  CORVANE_FUZZ_CHECK(ps.held_count >= 0 && ps.held_count <= cv::kHeldSize);
  CORVANE_FUZZ_CHECK(ps.assembly_count >= 0 && ps.assembly_count <= cv::kAssemblyMax);
  CORVANE_FUZZ_CHECK(ps.read_count >= 0 && ps.read_count <= cv::kReadBlockUse);
}

// Takes every queued frame out, as an application's timer does.
void take_frames(Library& lib, const PortState& ps) {
  while (ps.queue_count > 0) {
    FrameRecord r{};
    lib.remove_frame(&r, kPort);
    CORVANE_FUZZ_CHECK(!kept_from_queue(r.command));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Run* run = new Run;
  corvane::fuzz::Reader in(data, size);
  const size_t chunk = in.byte() == 0 ? 4096 : data[0];

  FakeWorld& world = FakeWorld::get();
  world.reset();
  world.set_logging(false);
  world.add_port(kPort);
  {
    Library lib;
    CORVANE_FUZZ_CHECK(lib.start(nullptr, run->loader));
    lib.set_receive_directory(cv::ShortString(run->receive.path() + "/"));
    PortState& ps = *lib.check_port(kPort);
    while (!in.done()) {
      const std::string piece = in.bytes(chunk);
      world.inject(kPort, std::vector<uint8_t>(piece.begin(), piece.end()));
      // The application polls until the driver has handed everything over.
      for (int polls = 0; polls < 64 && lib.data_ready(kPort); ++polls) {
        lib.receive_data(kPort);
        check_state(ps);
        take_frames(lib, ps);
      }
      world.take_written(kPort);
    }
    lib.frame_ready(kPort);
    take_frames(lib, ps);
    // The text stream gives back what it holds, newest first, then 255.
    int32_t waiting = lib.number_char_ready(kPort);
    while (waiting-- > 0) CORVANE_FUZZ_CHECK(lib.retrieve_char(kPort) != 0);  // zero bytes became blanks
    CORVANE_FUZZ_CHECK(lib.number_char_ready(kPort) == 0);
    CORVANE_FUZZ_CHECK(lib.retrieve_char(kPort) == 255);
  }
  run->receive.empty();
  return 0;
}
