// Status-code recording.
#include "sim/status_codes.h"

#include <cstring>

#include "sim/machine.h"

namespace sim {
namespace {

// Takes status codes reported through the protocol table and keeps them as reports and trace
// events. The table's function gets no object to work on, so the thunk looks up the current
// machine and passes the call to that machine's StatusCodes. There the fault rules are consulted
// first, and only a call they do not fail is recorded.
EFI_STATUS EFIAPI ReportStatusCodeThunk(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                        const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  return Machine::Current().status_codes().ReportStatusCode(Type, Value, Instance, CallerId, Data);
}

}  // namespace

StatusCodes::StatusCodes(Machine& machine) : machine_(machine) { protocol_.ReportStatusCode = ReportStatusCodeThunk; }

EFI_STATUS StatusCodes::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                         const EFI_GUID* caller_id, const EFI_STATUS_CODE_DATA* data) {
  const FaultVerdict fault = machine_.faults().Consult("ReportStatusCode", FaultArgument::Hex32(value), EFI_DEVICE_ERROR);
  // A warning is traced as a service call too, but the report is still kept.
  if (fault.fail || fault.warning != 0) {
    machine_.trace().Service("StatusCode.ReportStatusCode",
                             {TraceArg::Number("type", type), TraceArg::Number("value", value),
                              TraceArg::Number("instance", instance)},
                             fault.fail ? fault.status : fault.warning);
    if (fault.fail) return fault.status;
  }
  StatusCodeReport report;
  report.type = type;
  report.value = value;
  report.instance = instance;
  if (caller_id != nullptr) {
    report.has_caller_id = true;
    report.caller_id = *caller_id;
  }
  if (data != nullptr) {
    // EFI_STATUS_CODE_DATA: HeaderSize bytes of header, then Size bytes of data.
    report.has_data = true;
    // A 20-byte header with 12 bytes of data makes 32; the caller's block must really be that
    // long.
    const size_t total = size_t(data->HeaderSize) + data->Size;
    report.data.resize(total);
    std::memcpy(report.data.data(), data, total);
  }
  // Stored as a string of its own, so later phase changes leave it alone.
  report.phase = machine_.trace().phase();
  reports_.push_back(std::move(report));
  machine_.trace().StatusCode(type, value);
  return fault.Answer(EFI_SUCCESS);
}

}  // namespace sim
