#include "harness/report/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace harness {

namespace {

std::string LookUpFunctionName(const void* function) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(function)));
  if (!function) return "null";
  Dl_info info{};
  if (!dladdr(function, &info) || !info.dli_sname || info.dli_saddr != function) return hex;
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  // "ReadyToBootDsdtHandler(void*, void*)" -> "ReadyToBootDsdtHandler"
  const size_t paren = name.find('(');
  if (paren != std::string::npos) name.resize(paren);
  return name;
}

}  // namespace

// A code address names the same function for the life of the process, and every report names
// the same few notify functions: the symbol look-up is done once per address.
std::string FunctionName(const void* function) {
  thread_local std::unordered_map<const void*, std::string> names;
  const auto it = names.find(function);
  if (it != names.end()) return it->second;
  return names.emplace(function, LookUpFunctionName(function)).first->second;
}

}  // namespace harness
