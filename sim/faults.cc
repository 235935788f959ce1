// Fault injection rules.
#include "sim/faults.h"

namespace sim {

void Faults::Add(std::string service, std::string argument, uint64_t after, uint64_t status) {
  rules_.push_back(FaultRule{std::move(service), std::move(argument), after, status, 0});
}

bool Faults::ShouldFail(const std::string& service, const std::string& argument, uint64_t* status) {
  bool fail = false;
  for (FaultRule& rule : rules_) {
    if (rule.service != service || (!rule.argument.empty() && rule.argument != argument)) {
      continue;
    }
    ++rule.seen;
    if (rule.seen > rule.after && !fail) {
      fail = true;
      if (status != nullptr && rule.status != 0) {
        *status = rule.status;
      }
    }
  }
  return fail;
}

}  // namespace sim
