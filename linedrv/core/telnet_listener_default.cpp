// The listener start used while the telnet service is not linked in.
//
// This is the place where the telnet listener starts: the telnet service
// (linedrv/telnet) defines start_telnet_listener() for real. Its strong
// definition replaces this weak one in the shared library; since a static
// archive may pick whichever member it meets first, the telnet work removes
// this file when it lands. Until then no caller is ever accepted, and telnet
// nodes open but never ring.
#include "linedrv/core/telnet_listener.h"

namespace corvane::linedrv {

__attribute__((weak)) int start_telnet_listener() { return 0; }

}  // namespace corvane::linedrv
