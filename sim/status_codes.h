// The status-code protocol of the simulated platform (EFI_STATUS_CODE_RUNTIME_PROTOCOL, whose only
// member ReportStatusCode takes no interface pointer). Every report is kept in order, with its
// caller ID and extended data when given, and written to the trace as a status-code event.
// Fault injection: "ReportStatusCode" with the value as "0x%08X" answers EFI_DEVICE_ERROR and
// records nothing.
#ifndef SIM_STATUS_CODES_H_
#define SIM_STATUS_CODES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status_code.h"

namespace sim {

class Machine;

struct StatusCodeReport {
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t instance = 0;
  bool has_caller_id = false;
  EFI_GUID caller_id{};
  bool has_data = false;
  std::vector<uint8_t> data;  // the whole EFI_STATUS_CODE_DATA block (header and body)
  std::string phase;
};

class StatusCodes {
 public:
  explicit StatusCodes(Machine& machine);
  StatusCodes(const StatusCodes&) = delete;
  StatusCodes& operator=(const StatusCodes&) = delete;

  EFI_STATUS_CODE_PROTOCOL* protocol() { return &protocol_; }
  const std::vector<StatusCodeReport>& reports() const { return reports_; }

  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID* caller_id, const EFI_STATUS_CODE_DATA* data);

 private:
  Machine& machine_;
  EFI_STATUS_CODE_PROTOCOL protocol_{};
  std::vector<StatusCodeReport> reports_;
};

}  // namespace sim

#endif  // SIM_STATUS_CODES_H_
