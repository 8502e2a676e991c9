// Where a batch's poll writes its texts: the controls of the application's
// display dialog, by control identifier. A replaceable sink, so that a GUI
// program (or a test) decides what a control is.
#pragma once
#include <cstdint>

namespace corvane::linedrv {

// The gauge's set-percent message, percent in the first parameter.
constexpr uint32_t kGaugeSetPercent = 1026;

class DisplaySink {
 public:
  virtual ~DisplaySink() = default;
  virtual void set_control_text(void* window, int control, const char* text) = 0;
  virtual void send_control_message(void* window, int control, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam) = 0;
};

// Both do nothing for window 0. Without an installed sink they do nothing at
// all: the platform has no dialog controls of its own to address.
void set_control_text(void* window, int control, const char* text);
void send_control_message(void* window, int control, uint32_t message, uintptr_t wparam, intptr_t lparam);

// nullptr restores the default (nothing is shown).
void set_display_sink(DisplaySink* sink);

}  // namespace corvane::linedrv
