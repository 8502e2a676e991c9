// Where a batch's poll writes its texts: the controls of the application's
// display dialog, by control identifier. The dialog is a platform window
// whose controls are its children (platform/message_loop.h); a GUI program
// makes one (the samples' transfer dialog does), and a test may put a sink
// of its own in the platform's place.
#pragma once
#include <cstdint>

#include "linedrv/gauge/gauge.h"

namespace corvane::linedrv {

class DisplaySink {
 public:
  virtual ~DisplaySink() = default;
  virtual void set_control_text(void* window, int control, const char* text) = 0;
  virtual void send_control_message(void* window, int control, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam) = 0;
};

// Both do nothing for window 0. Without an installed sink they go to the
// dialog's controls: the control's kMsgSetText, or the message itself (a
// gauge control's kGaugeSetPosition); a window that is not a dialog of the
// platform, or a control it does not have, shows nothing.
void set_control_text(void* window, int control, const char* text);
void send_control_message(void* window, int control, uint32_t message, uintptr_t wparam, intptr_t lparam);

// nullptr restores the default (the dialog's controls).
void set_display_sink(DisplaySink* sink);

}  // namespace corvane::linedrv
