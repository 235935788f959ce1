// Names of functions the driver registers (notify functions), for reports. Resolved through the
// executable's dynamic symbol table when it exports one; otherwise the address in hex.
#ifndef HARNESS_SYMBOLS_H_
#define HARNESS_SYMBOLS_H_

#include <string>

namespace harness {

std::string FunctionName(const void* function);

}  // namespace harness

#endif  // HARNESS_SYMBOLS_H_
