// Start-up and end of libcorvlib.so: start when the library is loaded, end
// when it is unloaded. A failed start-up has shown its message; the library
// then stays inert (every export does nothing) and CORVLIB_STARTUP_OK
// answers 0, since a loader cannot be told from inside a library that
// loading failed.
#include "corvlib/library.h"

namespace {

__attribute__((constructor)) void corvlib_start() {
  corvane::corvlib::process_library().start(reinterpret_cast<const void*>(&corvlib_start));
}

// The library's state is never destroyed by the C++ exit steps; this is its
// one end, whether the library is unloaded (dlclose) or the process exits.
__attribute__((destructor)) void corvlib_end() { corvane::corvlib::process_library().end(); }

}  // namespace
