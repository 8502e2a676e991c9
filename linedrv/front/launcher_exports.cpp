// The launcher's exports: DRVCOM_WINEXEC, DRVCOM_DONE and the two companions
// of callers that expect the classic program-start interface.
#include "corvane/linedrv.h"

#include "linedrv/front/guarded.h"
#include "linedrv/launcher/launcher.h"

using namespace corvane::linedrv;

extern "C" {

// A refused load or a fault: nothing was started.
int32_t DRVCOM_WINEXEC(const char* command, int32_t show_window) {
  return guarded(kNoOwnedPort, [&] { return launch_command(command, show_window); });
}

int32_t DRVCOM_DONE(int32_t port_plus_one) {
  return guarded(1, [&] { return launched_done(port_plus_one); });
}

int32_t DRVCOM_STARTAPP(int32_t) { return 1; }

int32_t DRVCOM_SETHANDLE(int32_t, int32_t handle) {
  return static_cast<uint32_t>(handle) >= static_cast<uint32_t>(kStartedBase) ? 1 : 0;
}

}  // extern "C"
