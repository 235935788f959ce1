// Puts every module-wide variable of the driver back to its load-time value, so that one host
// process can boot the driver several times. On a real machine the image is loaded afresh each boot.
#ifndef HARNESS_DRIVER_STATE_H_
#define HARNESS_DRIVER_STATE_H_

namespace harness {

void ResetDriverState();

}  // namespace harness

#endif  // HARNESS_DRIVER_STATE_H_
