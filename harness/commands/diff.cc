/*
 * Compares two boot reports held as JSON and lists where they differ, section by section.
 * BootReportJson boots one board and gives its report; DiffReports takes two such reports and
 * fills a DiffResult, which the two renderers turn into text or JSON. Lists whose elements have an
 * identity go through PairByKey, nested values through LeafDiffs, and variable contents through
 * VariableDiff. All three append entries to a DiffSection and leave it empty when nothing differs.
 * Report members that have no section of their own fall through to "other" by way of NamedMembers.
 */
#include "harness/commands/diff.h"

#include <map>
#include <set>
#include <sstream>

#include "harness/commands/boot_run.h"
#include "harness/machine/build_machine.h"
#include "harness/report/render.h"
#include "harness/report/report.h"
#include "harness/report/smram_state.h"
#include "sim/acpi_tables.h"

namespace harness {
namespace {

using ojson = nlohmann::ordered_json;

// Strings come back without quotes and other values as compact JSON, so the string "5" and the
// number 5 give the same text. A null and an empty string also read alike, which lets callers
// treat a missing step as an empty one.
std::string Text(const ojson& j) {
  if (j.is_null()) return "";
  return j.is_string() ? j.get<std::string>() : j.dump();
}

// The members in which two objects differ, each side's values of them; other values whole.
std::pair<ojson, ojson> Differing(const ojson& x, const ojson& y) {
  // Members cannot be compared unless both sides are objects, so any other pair is returned whole.
  if (!x.is_object() || !y.is_object()) return {x, y};
  ojson dx = ojson::object(), dy = ojson::object();
  for (const auto& [k, v] : x.items()) {
    const auto it = y.find(k);
    // A member that y lacks is given as null on y's side, so both results carry the same member
    // names and can be shown side by side.
    if (it == y.end() || *it != v) {
      dx[k] = v;
      dy[k] = it == y.end() ? ojson(nullptr) : *it;
    }
  }
  // The first loop has compared the members both sides share; this one adds those that only y has,
  // after them.
  for (const auto& [k, v] : y.items()) {
    if (!x.contains(k)) {
      dx[k] = nullptr;
      dy[k] = v;
    }
  }
  return {dx, dy};
}

// Member `name` of an object, or null.
const ojson& Member(const ojson& j, const char* name) {
  // The null is static because a reference is returned: it has to outlive the call. For a found
  // member the reference points into j, so j must stay alive as long as the result is used.
  static const ojson kNull;
  if (!j.is_object()) return kNull;
  const auto it = j.find(name);
  return it == j.end() ? kNull : *it;
}

// A list paired by key: each element's key is the key function's text followed by its occurrence
// among the elements of the same key ("#2" for the second), so that repeated writes to one
// register pair in order. Elements that `equal` finds the same are not listed.
template <typename KeyFn, typename EqualFn>
void PairByKey(const ojson& a, const ojson& b, KeyFn key, EqualFn equal, DiffSection* section) {
  // The result holds pointers into the list, not copies, so both lists must live until the pairing
  // is done. A missing section arrives as null, is no array and gives an empty result, which makes
  // each element of the other side one-sided.
  auto keyed = [&](const ojson& list) {
    std::vector<std::pair<std::string, const ojson*>> out;
    std::map<std::string, int> seen;
    if (!list.is_array()) return out;
    for (const ojson& e : list) {
      const std::string k = key(e);
      // Three elements with the key "K" become "K", "K #2" and "K #3". If the other side has only
      // two of them, the third is the one reported as missing there, whatever its value.
      const int n = ++seen[k];
      out.emplace_back(n == 1 ? k : k + " #" + std::to_string(n), &e);
    }
    return out;
  };
  const auto ka = keyed(a);
  const auto kb = keyed(b);
  // The map serves only the lookup by key. The output order comes from the two vectors: A's
  // elements in their order, then those B alone has.
  std::map<std::string, const ojson*> in_b(kb.begin(), kb.end());
  std::set<std::string> in_a;
  for (const auto& [k, e] : ka) {
    in_a.insert(k);
    const auto it = in_b.find(k);
    if (it == in_b.end()) {
      section->entries.push_back({k, *e, nullptr, Text(Member(*e, "step"))});
    } else if (!equal(*e, *it->second)) {
      std::string step = Text(Member(*e, "step"));
      const std::string step_b = Text(Member(*it->second, "step"));
      // Differing steps are joined, so "X" on A and "Y" on B give "X / Y"; if one side has no
      // step, the other's stands alone, and equal steps appear once.
      if (step != step_b) step = step.empty() ? step_b : step_b.empty() ? step : step + " / " + step_b;
      auto [da, db] = Differing(*e, *it->second);
      // The step is already carried in the entry's own field, so it is taken out of both value
      // sides. Erasing by name requires objects, so the paired elements must be objects.
      da.erase("step");
      db.erase("step");
      section->entries.push_back({k, da, db, step});
    }
  }
  for (const auto& [k, e] : kb) {
    if (in_a.count(k) == 0) section->entries.push_back({k, nullptr, *e, Text(Member(*e, "step"))});
  }
}

// Every leaf that differs between two values, as "path: a -> b" entries.
void LeafDiffs(const std::string& path, const ojson& a, const ojson& b, DiffSection* section) {
  // Recurses while both sides have the same container kind and extends the path on the way, as in
  // "dmar.units[1].base". An object set against a null or a scalar is not descended into; it
  // reaches the comparison at the end and is listed whole.
  if (a.is_object() && b.is_object()) {
    for (const auto& [k, v] : a.items()) {
      // A member B lacks is compared as null, so a member that is null on one side and absent on
      // the other makes no entry.
      LeafDiffs(path.empty() ? k : path + "." + k, v, Member(b, k.c_str()), section);
    }
    for (const auto& [k, v] : b.items()) {
      if (!a.contains(k)) LeafDiffs(path.empty() ? k : path + "." + k, nullptr, v, section);
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    const size_t n = std::max(a.size(), b.size());
    // Elements are matched by position up to the longer length, with null for the missing ones. An
    // element inserted at the front therefore shifts all later comparisons by one.
    for (size_t i = 0; i < n; ++i) {
      LeafDiffs(path + "[" + std::to_string(i) + "]", i < a.size() ? a[i] : ojson(nullptr),
                i < b.size() ? b[i] : ojson(nullptr), section);
    }
    return;
  }
  if (a != b) section->entries.push_back({path, a, b, ""});
}

// The bytes of two hex data strings that differ, as "offset 0x10..0x13" ranges with both sides.
void VariableDiff(const std::string& key, const ojson& a, const ojson& b, DiffSection* section) {
  // Only what differs goes into these two objects, with the same members on both sides. If they
  // are still empty at the end, no entry is made.
  ojson da = ojson::object(), db = ojson::object();
  for (const char* member : {"attributes", "size"}) {
    if (Member(a, member) != Member(b, member)) {
      da[member] = Member(a, member);
      db[member] = Member(b, member);
    }
  }
  const std::string ha = Text(Member(a, "data")), hb = Text(Member(b, "data"));
  if (ha != hb) {
    ojson ranges_a = ojson::array(), ranges_b = ojson::array();
    // The data strings hold two hex digits per byte, so this is the byte count of the longer one.
    const size_t n = std::max(ha.size(), hb.size()) / 2;
    // A byte past the end of the shorter string reads as "--", which no hex pair equals. With
    // "0102" against "01", byte 1 compares "02" with "--", so a change of length shows up as
    // differing bytes.
    auto byte = [](const std::string& h, size_t i) { return i * 2 + 2 <= h.size() ? h.substr(i * 2, 2) : std::string("--"); };
    for (size_t i = 0; i < n;) {
      if (byte(ha, i) == byte(hb, i)) {
        ++i;
        continue;
      }
      size_t end = i;
      std::string sa, sb;
      // Grows the run until the bytes agree again. "00112233" against "00AABB33" starts at 1 and
      // stops at 3, giving the range 0x1..0x2 with "1122" on one side and "AABB" on the other.
      while (end < n && byte(ha, end) != byte(hb, end)) {
        sa += byte(ha, end);
        sb += byte(hb, end);
        ++end;
      }
      std::ostringstream range;
      range << "0x" << std::hex << std::uppercase << i;
      // The end offset is inclusive and also prints in hex, because the stream keeps the format
      // set for the first number. A single byte is written without a range.
      if (end - i > 1) range << "..0x" << (end - 1);
      ranges_a.push_back({{"bytes", range.str()}, {"data", sa}});
      ranges_b.push_back({{"bytes", range.str()}, {"data", sb}});
      i = end;
    }
    da["differing_bytes"] = ranges_a;
    db["differing_bytes"] = ranges_b;
  }
  if (!da.empty()) section->entries.push_back({key, da, db, ""});
}

// Null parts are left out together with their space, so "mmio", null and "0x10" give "mmio 0x10".
// Keys built this way stay readable when an element lacks a member.
std::string Join(std::initializer_list<const ojson*> parts) {
  std::string out;
  for (const ojson* p : parts) {
    if (p->is_null()) continue;
    if (!out.empty()) out += " ";
    out += Text(*p);
  }
  return out;
}

// The sections the comparison names; every other member of the report goes to "other".
const std::set<std::string>& NamedMembers() {
  // A name in this set is kept out of "other", so a name added here needs a section that compares
  // it. The trace is listed because it only supplies steps to the writes and is not compared
  // itself.
  static const std::set<std::string> kNamed = {
      "board",      "entry_status", "entry_status_name", "status_codes", "protocols", "writes",
      "boot_script", "variables",   "variable_writes",   "dsdt_names",   "dmar",      "gcd",
      "events",      "smram",       "root_ports",        "trace",        "accesses"};
  return kNamed;
}

// The step of every write, from the ordered trace: the n-th write event there is the n-th entry of
// the write list, both in the order the driver made them.
ojson WritesWithSteps(const ojson& report) {
  // Works on a copy, since steps are added to the elements and the caller's report is const.
  // Without a trace the writes are returned as they are and their steps stay unknown.
  ojson writes = Member(report, "writes");
  if (!writes.is_array()) return ojson::array();
  const ojson& trace = Member(report, "trace");
  if (!trace.is_array()) return writes;
  size_t next = 0;
  for (const ojson& e : trace) {
    if (Text(Member(e, "kind")) != "write" || next >= writes.size()) continue;
    // The step is attached only when address and value agree with the trace event. The index
    // advances either way, so one mismatch leaves a single write without a step and does not shift
    // the ones after it.
    if (Member(e, "address") == Member(writes[next], "address") && Member(e, "value") == Member(writes[next], "value")) {
      writes[next]["step"] = Member(e, "step");
    }
    ++next;
  }
  return writes;
}

// The step member is left out when it is unknown, so a reader must not expect it in every entry.
ojson EntryJson(const DiffEntry& e) {
  ojson j = {{"key", e.key}, {"a", e.a}, {"b", e.b}};
  if (!e.step.empty()) j["step"] = e.step;
  return j;
}

}  // namespace

// Sections without entries stay in the list, so the number of sections says nothing; their entries
// have to be looked at.
bool DiffResult::same() const {
  for (const DiffSection& s : sections) {
    if (!s.entries.empty()) return false;
  }
  return true;
}

// The report is rendered to JSON text and parsed again, so the comparison works on just what the
// JSON output shows. When the machine cannot be built, the function returns before *report is
// touched.
bool BootReportJson(const Board& board, const std::vector<Action>& actions, ojson* report, std::string* error) {
  std::unique_ptr<sim::Machine> machine = BuildMachine(board, error);
  if (!machine) return false;
  BootRunOptions run_options;
  // The trace has to be requested for the run and again for the rendering below; WritesWithSteps
  // finds no steps without it.
  run_options.trace = true;
  const BootRun run = RunBoard(*machine, board, actions, run_options);
  RenderOptions render;
  render.trace = true;
  *report = ojson::parse(RenderJson(CollectReport(*machine, run), render));
  return true;
}

// The section order here is the order both renderers print. Entries hold copies of the JSON
// values, so the result may outlive the two reports. The action lists of the result are not filled
// here, because the reports are compared without knowing how they were requested.
DiffResult DiffReports(const ojson& a, const ojson& b) {
  DiffResult result;
  result.a_board = Text(Member(a, "board"));
  result.b_board = Text(Member(b, "board"));
  auto same = [](const ojson& x, const ojson& y) { return x == y; };

  DiffSection startup{"start-up", {}};
  LeafDiffs("entry_status", Member(a, "entry_status_name"), Member(b, "entry_status_name"), &startup);
  LeafDiffs("status_codes", Member(a, "status_codes"), Member(b, "status_codes"), &startup);
  PairByKey(Member(a, "protocols"), Member(b, "protocols"),
            [](const ojson& e) { return Join({&Member(e, "name"), &Member(e, "guid")}); }, same, &startup);
  result.sections.push_back(std::move(startup));

  DiffSection writes{"writes", {}};
  // Both lists are temporaries. They live until the end of this whole call expression, which is
  // what keeps the pointers inside PairByKey valid.
  PairByKey(WritesWithSteps(a), WritesWithSteps(b),
            [](const ojson& e) {
              // The register's place as the report names it, after the raw address.
              const std::string address = Text(Member(e, "address"));
              const sim::AccessSpace space = Text(Member(e, "space")) == "pci" ? sim::AccessSpace::kPci : sim::AccessSpace::kMmio;
              std::string place;
              // Only an address with the 0x prefix is converted, after the prefix is cut off; for
              // other text the place stays empty and the key is used without it.
              if (address.rfind("0x", 0) == 0) place = RegisterLocation(space, std::stoull(address.substr(2), nullptr, 16));
              std::string key = Join({&Member(e, "space"), &Member(e, "width"), &Member(e, "address")});
              return place.empty() || place == address ? key : key + " " + place;
            },
            [](const ojson& x, const ojson& y) {
              // The step is not part of the comparison: a write that moved to another step with
              // the same value and phase counts as unchanged.
              return Member(x, "value") == Member(y, "value") && Member(x, "phase") == Member(y, "phase");
            },
            &writes);
  result.sections.push_back(std::move(writes));

  DiffSection script{"boot-script", {}};
  PairByKey(Member(a, "boot_script"), Member(b, "boot_script"),
            [](const ojson& e) {
              return Join({&Member(e, "opcode"), &Member(e, "form"), &Member(e, "width"), &Member(e, "address")});
            },
            same, &script);
  result.sections.push_back(std::move(script));

  DiffSection variables{"variables", {}};
  {
    auto key = [](const ojson& e) { return "\"" + Text(Member(e, "name")) + "\" " + Text(Member(e, "guid")); };
    std::map<std::string, const ojson*> in_b;
    // Iterating a null JSON value runs zero times, so a report without variables needs no test
    // here or in the loops below.
    for (const ojson& e : Member(b, "variables")) in_b[key(e)] = &e;
    std::set<std::string> in_a;
    for (const ojson& e : Member(a, "variables")) {
      const std::string k = key(e);
      in_a.insert(k);
      const auto it = in_b.find(k);
      if (it == in_b.end()) {
        // A variable that only one side has is summarized by size and attributes; its data is not
        // repeated in the entry.
        variables.entries.push_back({k, {{"size", Member(e, "size")}, {"attributes", Member(e, "attributes")}}, nullptr, ""});
      } else {
        VariableDiff(k, e, *it->second, &variables);
      }
    }
    for (const ojson& e : Member(b, "variables")) {
      if (in_a.count(key(e)) == 0) {
        variables.entries.push_back({key(e), nullptr, {{"size", Member(e, "size")}, {"attributes", Member(e, "attributes")}}, ""});
      }
    }
  }
  result.sections.push_back(std::move(variables));

  DiffSection names{"dsdt-names", {}};
  PairByKey(Member(a, "dsdt_names"), Member(b, "dsdt_names"), [](const ojson& e) { return Text(Member(e, "name")); },
            same, &names);
  result.sections.push_back(std::move(names));

  DiffSection dmar{"dmar", {}};
  LeafDiffs("dmar", Member(a, "dmar"), Member(b, "dmar"), &dmar);
  result.sections.push_back(std::move(dmar));

  DiffSection gcd{"gcd", {}};
  PairByKey(Member(a, "gcd"), Member(b, "gcd"),
            [](const ojson& e) { return Join({&Member(e, "service"), &Member(e, "space"), &Member(e, "base")}); }, same,
            &gcd);
  result.sections.push_back(std::move(gcd));

  DiffSection events{"events", {}};
  PairByKey(Member(a, "events"), Member(b, "events"),
            [](const ojson& e) { return Join({&Member(e, "notify"), &Member(e, "group")}); }, same, &events);
  result.sections.push_back(std::move(events));

  // The SMRAM state after the entry point, then after every action that shows one (the SMM access
  // calls), paired by action name.
  DiffSection smram{"smram", {}};
  LeafDiffs("smram", Member(a, "smram"), Member(b, "smram"), &smram);
  // Gives the name and SMRAM state of each action that carries one, in the order the actions ran.
  // The states are copied, so the pairs do not depend on the report.
  auto smram_after = [](const ojson& report) {
    std::vector<std::pair<std::string, ojson>> out;
    for (const ojson& action : Member(report, "actions")) {
      if (action.contains("smram")) out.emplace_back(Text(Member(action, "action")), action["smram"]);
    }
    return out;
  };
  {
    const auto sa = smram_after(a), sb = smram_after(b);
    std::map<std::string, ojson> in_b(sb.begin(), sb.end());
    std::set<std::string> in_a;
    for (const auto& [name, state] : sa) {
      in_a.insert(name);
      const auto it = in_b.find(name);
      // A state without a counterpart is compared with null, which lists it whole under "after"
      // and the action's name.
      LeafDiffs("after " + name, state, it == in_b.end() ? ojson(nullptr) : it->second, &smram);
    }
    for (const auto& [name, state] : sb) {
      if (in_a.count(name) == 0) LeafDiffs("after " + name, nullptr, state, &smram);
    }
  }
  result.sections.push_back(std::move(smram));

  DiffSection ports{"root-ports", {}};
  PairByKey(Member(a, "root_ports"), Member(b, "root_ports"),
            [](const ojson& e) { return Join({&Member(e, "socket"), &Member(e, "address")}); }, same, &ports);
  result.sections.push_back(std::move(ports));

  // The actions' SMRAM states are compared above.
  auto without_smram = [](ojson report) {
    if (report.contains("actions") && report["actions"].is_array()) {
      for (ojson& action : report["actions"]) {
        if (action.is_object()) action.erase("smram");
      }
    }
    return report;
  };
  const ojson rest_a = without_smram(a), rest_b = without_smram(b);
  DiffSection other{"other", {}};
  // The first pass compares all unnamed members of A, with null where B lacks one; the second is
  // left with those that only B has.
  for (const ojson* side : {&rest_a, &rest_b}) {
    for (const auto& [k, v] : side->items()) {
      if (NamedMembers().count(k) != 0) continue;
      if (side == &rest_b && rest_a.contains(k)) continue;  // already compared from A's side
      LeafDiffs(k, Member(rest_a, k.c_str()), Member(rest_b, k.c_str()), &other);
    }
  }
  result.sections.push_back(std::move(other));
  return result;
}

std::string RenderDiffHuman(const DiffResult& result) {
  std::ostringstream out;
  auto actions = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& a : list) text += (text.empty() ? "" : ", ") + a;
    return text.empty() ? std::string("no actions") : text;
  };
  out << "A  " << result.a_board << " (" << actions(result.a_actions) << ")\n";
  out << "B  " << result.b_board << " (" << actions(result.b_actions) << ")\n";
  if (result.same()) {
    out << "\nThe two boots are the same.\n";
    return out.str();
  }
  std::string unchanged;
  for (const DiffSection& s : result.sections) {
    if (s.entries.empty()) {
      unchanged += (unchanged.empty() ? "" : ", ") + s.name;
      continue;
    }
    out << "\n" << s.name << ": " << s.entries.size() << (s.entries.size() == 1 ? " difference\n" : " differences\n");
    for (const DiffEntry& e : s.entries) {
      out << "  " << e.key;
      if (!e.step.empty()) out << "  [" << e.step << "]";
      out << "\n";
      // If one side is missing, the other is printed whole as text. If both are objects, as
      // Differing returns them, they print as "value 0x1  phase entry" with "-" for a member that
      // side lacks.
      const bool one_side = e.a.is_null() || e.b.is_null();
      auto side = [&](const char* label, const ojson& v) {
        out << "    " << label << "  ";
        if (v.is_null()) {
          out << "(none)";
        } else if (v.is_object() && !one_side) {
          std::string members;
          for (const auto& [k, m] : v.items()) members += (members.empty() ? "" : "  ") + k + " " + (m.is_null() ? "-" : Text(m));
          out << members;
        } else {
          out << Text(v);
        }
        out << "\n";
      };
      side("A", e.a);
      side("B", e.b);
    }
  }
  if (!unchanged.empty()) out << "\nthe same: " << unchanged << "\n";
  return out.str();
}

// Sections without differences are written as empty arrays, so a script finds the same section
// names whatever the outcome.
std::string RenderDiffJson(const DiffResult& result) {
  ojson doc = {{"same", result.same()},
               {"a", {{"board", result.a_board}, {"actions", result.a_actions}}},
               {"b", {{"board", result.b_board}, {"actions", result.b_actions}}}};
  ojson sections = ojson::object();
  for (const DiffSection& s : result.sections) {
    ojson entries = ojson::array();
    for (const DiffEntry& e : s.entries) entries.push_back(EntryJson(e));
    sections[s.name] = entries;
  }
  doc["sections"] = sections;
  return doc.dump(2) + "\n";
}

}  // namespace harness
