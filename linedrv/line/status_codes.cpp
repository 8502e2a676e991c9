// Maps the error class of a refused serial device call to a port status.
#include "linedrv/line/status_codes.h"

namespace corvane::linedrv {

int32_t status_from_serial_error(platform::SerialError error) {
  using platform::SerialError;
  switch (error) {
    case SerialError::BadBaud: return kBadBaud;
    case SerialError::BadByteSize: return kBadDataSize;
    case SerialError::NoHardware: return kNoHardware;
    case SerialError::NoMemory: return kOutOfMemory;
    case SerialError::InUse: return kDeviceInUse;
    case SerialError::InvalidDevice: return kInvalidDevice;
    case SerialError::None:
    case SerialError::Other: break;
  }
  return kDeviceFailure;
}

}  // namespace corvane::linedrv
