// Status codes of port objects, and the mapping from a refused device call.
#pragma once
#include <cstdint>

#include "platform/serial_device.h"

namespace corvane::linedrv {

// The signed status a port object keeps: 0, or the last negative code.
enum PortStatus : int32_t {
  kPortOk = 0,
  kDeviceFailure = -1,     // device failure of any other kind
  kInvalidDevice = -2,
  kDeviceInUse = -3,
  kOutOfMemory = -5,
  kReadShort = -8,         // fewer bytes were available than asked, including none
  kWriteShort = -9,        // the device or buffer took fewer bytes than asked
  kNoHardware = -14,       // device hardware not available
  kNotSupported = -24,     // operation not supported by this kind
  kBadBaud = -25,
  kBadParity = -26,
  kBadDataSize = -27,
  kBadStopBits = -28,
};

// A refused device call's error class as a status (-1 for every class
// without a code of its own).
int32_t status_from_serial_error(platform::SerialError error);

}  // namespace corvane::linedrv
