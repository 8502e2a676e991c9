// The display of transfer batches: window 0 shows nothing; otherwise the
// installed sink, or the dialog's controls.
#include "linedrv/transfer/batch_display.h"

#include <atomic>

#include "platform/message_loop.h"

namespace corvane::linedrv {
namespace {
// Each call loads this once, so a sink swapped meanwhile never splits one call between the sink
// and the dialog.
std::atomic<DisplaySink*> g_sink{nullptr};
}

void set_control_text(void* window, int control, const char* text) {
  // Window 0 returns before the sink is looked at, so an installed sink never sees a null window.
  if (window == nullptr) return;
  if (DisplaySink* sink = g_sink.load()) {
    sink->set_control_text(window, control, text);
    return;
  }
  // A null text reaches the dialog as the empty string; a sink gets the pointer as passed, null
  // included.
  platform::set_dialog_item_text(static_cast<platform::Hwnd>(window), control, text != nullptr ? text : "");
}

void send_control_message(void* window, int control, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (window == nullptr) return;
  if (DisplaySink* sink = g_sink.load()) {
    sink->send_control_message(window, control, message, wparam, lparam);
    return;
  }
  platform::send_dialog_item_message(static_cast<platform::Hwnd>(window), control, message, wparam, lparam);
}

// The sink is stored, not owned: nothing here deletes it, and the caller keeps it alive while
// installed.
void set_display_sink(DisplaySink* sink) { g_sink = sink; }

}  // namespace corvane::linedrv
