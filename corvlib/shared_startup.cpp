// Start-up of libcorvlib.so: runs when the library is loaded. A failed
// start-up has shown its message; the library then stays inert (every export
// does nothing) and CORVLIB_STARTUP_OK answers 0, since a loader cannot be
// told from inside a library that loading failed.
#include "corvlib/library.h"

namespace {

__attribute__((constructor)) void corvlib_start() {
  corvane::corvlib::process_library().start(reinterpret_cast<const void*>(&corvlib_start));
}

}  // namespace
