// The library's entry point: load when the system maps the library, unload
// when it goes away.
#include "linedrv/front/driver_lifecycle.h"

namespace {

__attribute__((constructor)) void linedrv_attach() { corvane::linedrv::load_driver(); }

__attribute__((destructor)) void linedrv_detach() { corvane::linedrv::unload_driver(); }

}  // namespace
