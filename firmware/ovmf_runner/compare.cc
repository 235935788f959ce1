// Host tool of the OVMF run: holds the record of real firmware against the simulator's, in order,
// category by category, and fails on any difference that the explained-differences file does not
// name.
//
//   ovmf_compare SERIAL.log IMAGE.map SIM.json EXPLAINED.txt SCENARIO [OVMF_OUT.json]
//
// SERIAL.log holds the runner's "EV {...}" lines and its "EV-END n" line; their frames are offsets
// in the image, named here through IMAGE.map (lld-link's map: public and static symbols). SIM.json
// is {"trace": [...]} in the event form of `iioinit-sim boot --trace --json` (ovmf_sim_record
// writes it today); only the kinds and spaces real firmware can show are compared, so MMIO loads
// and stores of the simulator's trace are left out. OVMF_OUT.json receives the firmware's record in
// the same form.
//
// Prints "ovmf: CATEGORY: N agree, M explained" per category, then every unexplained difference.
// Exit status 0 when every difference is explained, 1 when one is not, 2 on unusable input.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/ovmf_runner/steps.h"

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kCategories[] = {"status codes", "protocols", "variables", "events",
                                       "GCD",          "boot script", "root bridge", "service calls"};

// ---- The firmware's record --------------------------------------------------------------------

struct CodeMap {
  std::vector<std::pair<uint64_t, std::string>> symbols;  // RVA, plain name; sorted

  const std::string* At(uint64_t rva) const {
    auto it = std::upper_bound(symbols.begin(), symbols.end(), rva,
                               [](uint64_t value, const auto& entry) { return value < entry.first; });
    if (it == symbols.begin()) return nullptr;
    return &std::prev(it)->second;
  }
};

// lld-link's map: " 0001:00000055       ?BootScriptWrite@@YA... 0000000140001055     object.obj", under
// "Publics by Value" and "Static symbols"; section 0001 is the code. The preferred load address
// line gives the base the Rva+Base column adds.
bool LoadMap(const std::string& path, CodeMap* map, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  const std::regex base_line(R"(Preferred load address is ([0-9A-Fa-f]+))");
  const std::regex symbol_line(R"(^\s*0001:[0-9A-Fa-f]+\s+(\S+)\s+([0-9A-Fa-f]{16})\s)");
  uint64_t base = 0;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, base_line)) base = std::stoull(m[1], nullptr, 16);
    if (std::regex_search(line, m, symbol_line)) {
      map->symbols.emplace_back(std::stoull(m[2], nullptr, 16) - base, ovmf_steps::PlainName(m[1]));
    }
  }
  std::sort(map->symbols.begin(), map->symbols.end());
  if (base == 0 || map->symbols.empty()) {
    *error = path + ": no code symbols in the link map";
    return false;
  }
  return true;
}

bool LoadSerial(const std::string& path, const CodeMap& map, ojson* trace, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::string line;
  long long announced = -1;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("EV-END ", 0) == 0) {
      announced = std::stoll(line.substr(7));
      continue;
    }
    if (line.rfind("EV ", 0) != 0) continue;
    ojson event = ojson::parse(line.substr(3), nullptr, false);
    if (event.is_discarded() || event.contains("cut")) {
      *error = path + ": an event line the runner could not write whole, or an incomplete record: " + line.substr(0, 120);
      return false;
    }
    // Innermost named operation: the step; outermost: the handler the firmware called.
    std::string step, handler;
    for (const ojson& frame : event["frames"]) {
      const std::string* name = map.At(std::stoull(frame.get<std::string>(), nullptr, 16) - 1);
      if (name != nullptr && ovmf_steps::IsStep(*name)) {
        if (step.empty()) step = *name;
        handler = *name;
      }
    }
    event.erase("frames");
    event["step"] = step;
    event["handler"] = handler;
    if (event.contains("args")) {
      ojson& args = event["args"];
      args.erase("_");
      if (args.contains("notify_address")) {
        const std::string* name = map.At(std::stoull(args["notify_address"].get<std::string>(), nullptr, 16));
        args["notify"] = name != nullptr ? *name : "";
        args.erase("notify_address");
      }
    }
    trace->push_back(std::move(event));
  }
  if (announced < 0) {
    *error = path + ": the runner never finished its record (no EV-END line)";
    return false;
  }
  if (static_cast<size_t>(announced) != trace->size()) {
    *error = path + ": " + std::to_string(trace->size()) + " event lines, the runner wrote " +
             std::to_string(announced) + " (serial output lost)";
    return false;
  }
  return true;
}

// ---- Categories -------------------------------------------------------------------------------

// The category of an event; empty for what real firmware cannot show (plain MMIO loads and stores
// of the simulator's trace, which the boot-script records stand for).
std::string Category(const ojson& e) {
  const std::string kind = e.value("kind", "");
  if (kind == "boot-script") return "boot script";
  if (kind == "read" || kind == "write") {
    // Root-bridge cycles come as read/write events; a plain load or store is not one.
    return e.value("space", "") == "pci" || e.value("via", "") == "root-bridge" ? "root bridge" : "";
  }
  if (kind != "service") return "";
  const std::string s = e.value("service", "");
  if (s.rfind("StatusCode.", 0) == 0 || s == "ReportStatusCode") return "status codes";
  if (s == "GetVariable" || s == "SetVariable") return "variables";
  if (s == "CreateEvent" || s == "CreateEventEx" || s == "CloseEvent" || s == "SignalEvent") return "events";
  static const char* kGcd[] = {"AddMemorySpace", "AllocateMemorySpace", "GetMemorySpaceDescriptor",
                               "SetMemorySpaceAttributes", "AddIoSpace", "AllocateIoSpace", "GetIoSpaceDescriptor"};
  for (const char* g : kGcd) {
    if (s == g) return "GCD";
  }
  static const char* kProtocols[] = {"LocateProtocol", "InstallProtocolInterface", "InstallMultipleProtocolInterfaces",
                                     "HandleProtocol", "OpenProtocol", "RegisterProtocolNotify", "LocateHandleBuffer"};
  for (const char* p : kProtocols) {
    if (s == p) return "protocols";
  }
  if (s.find('.') != std::string::npos) return "protocols";  // members of located interfaces
  return "service calls";
}

// The members an event is held by, flattened: "service", "args.size", "values", ...
void Flatten(const ojson& value, const std::string& prefix, std::map<std::string, std::string>* out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) Flatten(member, prefix.empty() ? key : prefix + "." + key, out);
  } else {
    (*out)[prefix] = value.is_string() ? value.get<std::string>() : value.dump();
  }
}

// What two events must share to be the same call: the phase, the service or opcode, the address
// of an access or record, the location a PCI I/O instance reports. The rest are the call's
// arguments and results, compared member by member.
std::string Identity(const ojson& e) {
  std::string id = e.value("phase", "") + "|" + e.value("kind", "") + " " + e.value("service", "") + e.value("opcode", "");
  if (e.contains("address") && e.value("kind", "") != "service") id += " " + e["address"].dump();
  if (e.value("service", "") == "PciIo.GetLocation" && e.contains("args")) id += " " + e["args"].dump();
  return id;
}

// ---- Explained differences --------------------------------------------------------------------

// One line: CATEGORY | SELECTOR | FIELD=VALUE | FACT, or CATEGORY | SELECTOR | extra | FACT (only
// the firmware has the event) and ... | missing | ... (only the simulator has it). SELECTOR is
// "key=value" conditions on the event, space-separated ("*": any event of the category; a value
// ending in '*' is a prefix); FIELD is a member that may differ, VALUE what the firmware shows
// there ('*': anything).
struct Rule {
  std::string category;
  std::vector<std::pair<std::string, std::string>> selector;
  std::string field;  // empty for "extra" and "missing"
  std::string value;
  std::string text;
  int line = 0;
  unsigned used = 0;
};

std::string Trim(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

bool LoadRules(const std::string& path, std::vector<Rule>* rules, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (Trim(line).empty() || Trim(line)[0] == '#') continue;
    std::vector<std::string> parts;
    std::stringstream fields(line);
    std::string part;
    while (std::getline(fields, part, '|')) parts.push_back(Trim(part));
    Rule rule;
    rule.line = number;
    const bool whole = parts.size() >= 3 && (parts[2] == "extra" || parts[2] == "missing");
    if (parts.size() < 4 || std::find(std::begin(kCategories), std::end(kCategories), parts[0]) == std::end(kCategories) ||
        (!whole && parts[2].find('=') == std::string::npos) || parts[3].empty()) {
      *error = path + ":" + std::to_string(number) + ": not CATEGORY | SELECTOR | FIELD=VALUE | FACT";
      return false;
    }
    rule.category = parts[0];
    std::stringstream selector(parts[1]);
    std::string condition;
    while (selector >> condition) {
      if (condition == "*") continue;
      const size_t eq = condition.find('=');
      if (eq == std::string::npos) {
        *error = path + ":" + std::to_string(number) + ": selector condition without '='";
        return false;
      }
      rule.selector.emplace_back(condition.substr(0, eq), condition.substr(eq + 1));
    }
    if (whole) {
      rule.value = parts[2];
    } else {
      rule.field = parts[2].substr(0, parts[2].find('='));
      rule.value = parts[2].substr(parts[2].find('=') + 1);
    }
    for (size_t i = 3; i < parts.size(); ++i) rule.text += (i > 3 ? " | " : "") + parts[i];
    rules->push_back(std::move(rule));
  }
  return true;
}

bool Matches(const std::string& pattern, const std::string& value) {
  if (!pattern.empty() && pattern.back() == '*') return value.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == value;
}

bool Selects(const Rule& rule, const std::string& category, const std::map<std::string, std::string>& event) {
  if (rule.category != category) return false;
  for (const auto& [key, value] : rule.selector) {
    const auto it = event.find(key);
    if (it == event.end() || !Matches(value, it->second)) return false;
  }
  return true;
}

// ---- Comparison -------------------------------------------------------------------------------

struct Tally {
  unsigned agree = 0, explained = 0;
  std::vector<std::string> unexplained;
};

std::string Short(const ojson& e) {
  std::string text = e.dump();
  return text.size() > 400 ? text.substr(0, 400) + "..." : text;
}

// Longest common subsequence of the identities: the pairs to compare field by field; the rest are
// events one side has and the other lacks.
std::vector<std::pair<int, int>> Align(const std::vector<ojson>& a, const std::vector<ojson>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::string> ia(n), ib(m);
  for (size_t i = 0; i < n; ++i) ia[i] = Identity(a[i]);
  for (size_t j = 0; j < m; ++j) ib[j] = Identity(b[j]);
  std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = ia[i] == ib[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<std::pair<int, int>> steps;  // (i, j); -1 for a side without the event
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && ia[i] == ib[j]) {
      steps.emplace_back(static_cast<int>(i++), static_cast<int>(j++));
    } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
      steps.emplace_back(-1, static_cast<int>(j++));
    } else {
      steps.emplace_back(static_cast<int>(i++), -1);
    }
  }
  return steps;
}

void CompareCategory(const std::string& category, const std::vector<ojson>& ovmf, const std::vector<ojson>& sim,
                     std::vector<Rule>& rules, Tally* tally) {
  for (const auto& [i, j] : Align(ovmf, sim)) {
    if (i < 0 || j < 0) {
      const ojson& e = i < 0 ? sim[j] : ovmf[i];
      std::map<std::string, std::string> flat;
      Flatten(e, "", &flat);
      const std::string value = i < 0 ? "missing" : "extra";
      bool explained = false;
      for (Rule& rule : rules) {
        if (rule.value == value && Selects(rule, category, flat)) {
          ++rule.used;
          explained = true;
          break;
        }
      }
      if (explained) {
        ++tally->explained;
      } else {
        tally->unexplained.push_back((i < 0 ? "only the simulator: " : "only the firmware: ") + Short(e));
      }
      continue;
    }
    std::map<std::string, std::string> a, b;
    Flatten(ovmf[i], "", &a);
    Flatten(sim[j], "", &b);
    std::vector<std::string> differing;
    for (const auto& [key, value] : a) {
      const auto it = b.find(key);
      if (it == b.end() || it->second != value) differing.push_back(key);
    }
    for (const auto& [key, value] : b) {
      if (!a.count(key)) differing.push_back(key);
    }
    if (differing.empty()) {
      ++tally->agree;
      continue;
    }
    std::vector<std::string> left;
    for (const std::string& field : differing) {
      bool explained = false;
      const auto shown = a.find(field);
      const std::string value = shown == a.end() ? "absent" : shown->second;
      for (Rule& rule : rules) {
        if (rule.field == field && (rule.value == "*" || rule.value == value) && Selects(rule, category, a)) {
          ++rule.used;
          explained = true;
          break;
        }
      }
      if (!explained) left.push_back(field);
    }
    if (left.empty()) {
      ++tally->explained;
      continue;
    }
    std::string text = "differs in";
    for (const std::string& field : left) {
      const auto fa = a.find(field);
      const auto fb = b.find(field);
      text += " " + field + " (firmware " + (fa == a.end() ? "absent" : fa->second) + ", simulator " +
              (fb == b.end() ? "absent" : fb->second) + ")";
    }
    tally->unexplained.push_back(text + ":\n      firmware:  " + Short(ovmf[i]) + "\n      simulator: " + Short(sim[j]));
  }
}

// Within each run of events of one "signal ..." phase, the events of each handler together,
// handlers in name order, each handler's events in their own order.
void CanonicalHandlerOrder(ojson* trace) {
  size_t begin = 0;
  while (begin < trace->size()) {
    const std::string phase = (*trace)[begin].value("phase", "");
    size_t end = begin + 1;
    while (end < trace->size() && (*trace)[end].value("phase", "") == phase) ++end;
    if (phase.rfind("signal ", 0) == 0) {
      std::vector<ojson> run((*trace).begin() + static_cast<long>(begin), (*trace).begin() + static_cast<long>(end));
      std::stable_sort(run.begin(), run.end(), [](const ojson& a, const ojson& b) {
        return a.value("handler", "") < b.value("handler", "");
      });
      for (size_t i = 0; i < run.size(); ++i) (*trace)[begin + i] = std::move(run[i]);
    }
    begin = end;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::cerr << "usage: ovmf_compare SERIAL.log IMAGE.map SIM.json EXPLAINED.txt SCENARIO [OVMF_OUT.json]\n";
    return 2;
  }
  const std::string scenario = argv[5];
  std::string error;
  CodeMap map;
  ojson ovmf = ojson::array();
  std::vector<Rule> rules;
  if (!LoadMap(argv[2], &map, &error) || !LoadSerial(argv[1], map, &ovmf, &error) ||
      !LoadRules(argv[4], &rules, &error)) {
    std::cerr << "ovmf: " << error << "\n";
    return 2;
  }
  std::ifstream sim_in(argv[3]);
  const ojson sim_doc = ojson::parse(sim_in, nullptr, false);
  if (sim_doc.is_discarded() || !sim_doc.contains("trace") || !sim_doc["trace"].is_array()) {
    std::cerr << "ovmf: " << argv[3] << ": not a trace document ({\"trace\": [...]})\n";
    return 2;
  }
  if (argc == 7) {
    std::ofstream out(argv[6]);
    out << ojson{{"trace", ovmf}}.dump(1) << "\n";
  }

  // Notify functions of one signal at one TPL run in an order UEFI leaves open (OVMF's core runs
  // the newest event first, the simulator the oldest): within each signal phase, each handler's
  // events are taken together, handlers by name, before anything is compared.
  ojson sim_trace = sim_doc["trace"];
  CanonicalHandlerOrder(&ovmf);
  CanonicalHandlerOrder(&sim_trace);

  std::map<std::string, std::vector<ojson>> by_ovmf, by_sim;
  for (const ojson& e : ovmf) by_ovmf[Category(e)].push_back(e);
  for (const ojson& e : sim_trace) {
    const std::string category = Category(e);
    if (!category.empty()) by_sim[category].push_back(e);
  }
  unsigned failures = 0;
  std::vector<std::string> report;
  for (const char* category : kCategories) {
    Tally tally;
    CompareCategory(category, by_ovmf[category], by_sim[category], rules, &tally);
    std::printf("ovmf: %s: %s: %u agree, %u explained\n", scenario.c_str(), category, tally.agree, tally.explained);
    for (const std::string& line : tally.unexplained) report.push_back(std::string(category) + ": " + line);
    failures += static_cast<unsigned>(tally.unexplained.size());
  }
  // IIOINIT_OVMF_SHOW=N shows N differences instead of 40.
  const char* show = std::getenv("IIOINIT_OVMF_SHOW");
  const size_t shown = std::min<size_t>(report.size(), show != nullptr ? std::strtoul(show, nullptr, 10) : 40);
  for (size_t i = 0; i < shown; ++i) std::printf("ovmf: %s: UNEXPLAINED %s\n", scenario.c_str(), report[i].c_str());
  if (report.size() > shown) std::printf("ovmf: %s: ... and %zu more\n", scenario.c_str(), report.size() - shown);
  if (failures != 0) {
    std::printf("ovmf: %s: %u differences not in %s\n", scenario.c_str(), failures, argv[4]);
    return 1;
  }
  return 0;
}
