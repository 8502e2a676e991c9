// The gauge control's window procedure as the library exports it.
#include "corvane/linedrv.h"

#include "linedrv/gauge/gauge.h"

extern "C" intptr_t gaugeWndProc(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  try {
    return corvane::linedrv::gauge_window_proc(static_cast<corvane::platform::Hwnd>(window), message, wparam,
                                               lparam);
  } catch (...) {
    return 0;
  }
}
