// Two library instances on their own threads, wired through the fake
// drivers, each sending a file to the other while receiving: the harness of
// the bi-directional transfer tests and the in-memory benchmark.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "corvlib/library.h"

namespace corvane::corvlib::testing {

struct ProgressCall {
  int kind;
  std::string name;
  int32_t size, position;
};

struct Side {
  int32_t port = 0;
  std::string send_file;        // empty: sends nothing
  bool quick = false;
  std::string receive_dir;
  bool expect_receive = false;  // keep going until a regular receive has ended
  // Hooks, run on the side's thread with its library.
  std::function<void(Library&, const ProgressCall&)> on_receive_progress;
  std::function<void(Library&, const ProgressCall&)> on_send_progress;
  std::function<void(Library&)> on_idle;

  // What happened.
  std::vector<ProgressCall> sent;      // sender progress
  std::vector<ProgressCall> received;  // receive progress
  bool receive_ended = false;
  bool started = false;
  std::vector<int32_t> frames;         // commands of frames taken during the send
};

// Runs both sides to the end; false when they did not finish within the
// (clock's) time limit after both sends returned.
bool run_two_sides(Side& a, Side& b, uint32_t settle_ms = 60000);

}  // namespace corvane::corvlib::testing
