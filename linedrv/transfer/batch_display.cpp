// The display sink of transfer batches: window 0 shows nothing.
#include "linedrv/transfer/batch_display.h"

#include <atomic>

namespace corvane::linedrv {
namespace {
std::atomic<DisplaySink*> g_sink{nullptr};
}

void set_control_text(void* window, int control, const char* text) {
  if (window == nullptr) return;
  if (DisplaySink* sink = g_sink.load()) sink->set_control_text(window, control, text);
}

void send_control_message(void* window, int control, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (window == nullptr) return;
  if (DisplaySink* sink = g_sink.load()) sink->send_control_message(window, control, message, wparam, lparam);
}

void set_display_sink(DisplaySink* sink) { g_sink = sink; }

}  // namespace corvane::linedrv
