// Fixed per-socket settings of the IIO-bus registers, of every present root-port function on
// devices 0 to 3, and of two banks of uncore registers, each write recorded for S3 resume.
#ifndef IIO_IIO_GLOBAL_H_
#define IIO_IIO_GLOBAL_H_

#include "platform/efi_types.h"

// Programs every socket slot whose SocketValid entry is 1 (all four slots, not bounded by
// SocketLoopCount): the global IIO registers, the root-port sweep, then the socket's uncore
// registers. The processor test is made once for the whole call.
VOID ProgramIioGlobalRegisters();

// The uncore-bus banks of one socket (and, on the target processor with UncoreMaskOption set,
// the masked clears). TargetProcessor is the caller's processor test. A socket number above 3
// gets no access.
VOID ProgramUncoreSocketRegisters(UINT8 Socket, BOOLEAN TargetProcessor);

#endif  // IIO_IIO_GLOBAL_H_
