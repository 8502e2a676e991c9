/* The driver's public header is plain C: this file only has to compile. */
#include "corvane/netdrv.h"

int32_t netdrv_header_is_c(void) { return NETDRV_CLIENT_PORT + GETDLLVERSION() * 0; }
