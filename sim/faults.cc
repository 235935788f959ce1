// Fault injection rules.
#include "sim/faults.h"

namespace sim {

void Faults::Add(std::string service, std::string argument, uint64_t after, uint64_t status, uint64_t times) {
  rules_.push_back(FaultRule{std::move(service), std::move(argument), after, status, times, 0});
}

bool Faults::ShouldFail(const std::string& service, const std::string& argument, uint64_t* status) {
  if (logging_) log_.push_back({service, argument});
  bool fail = false;
  for (FaultRule& rule : rules_) {
    if (rule.service != service || (!rule.argument.empty() && rule.argument != argument)) {
      continue;
    }
    ++rule.seen;
    if (rule.seen > rule.after && (rule.times == 0 || rule.seen <= rule.after + rule.times) && !fail) {
      fail = true;
      if (status != nullptr && rule.status != 0) {
        *status = rule.status;
      }
    }
  }
  return fail;
}

}  // namespace sim
