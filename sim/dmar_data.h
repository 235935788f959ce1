// The two interfaces of other firmware modules that the DMAR completion reads: the CPU module's
// processor enumeration (platform/cpu_enumeration.h) and the VT-d module's DMAR data
// (platform/dmar_data.h).
//
// CpuEnumeration answers entry Index of a list the board gives ({id, thread count} per socket
// entry): it stores both outputs and succeeds for an index inside the list and fails with
// EFI_NOT_FOUND, outputs untouched, past it. An empty list fails the first call.
//
// DmarData holds the structures of the DMAR table the VT-d module is building: four DRHD headers,
// the DMAR table header, the ATSR header, four RHSA structures, an RMRR header and a device-scope
// buffer of three 8-byte records, each followed by guard bytes so that a write past one of them
// is caught (damaged_guards()).
// Their contents start as the board gives them; the report compares them with what they hold after
// the driver's DMAR completion. The members are counted per call. GetDeviceScopeBuffer answers the
// board's status (EFI_SUCCESS unless it names one), and hands out no buffer when that is an error.
#ifndef SIM_DMAR_DATA_H_
#define SIM_DMAR_DATA_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cpu_enumeration.h"
#include "platform/dmar_data.h"

namespace sim {

class Machine;

class CpuEnumeration {
 public:
  struct Entry {
    uint32_t id = 0;
    uint32_t thread_count = 0;
  };

  explicit CpuEnumeration(Machine& machine);
  CPU_ENUMERATION_PROTOCOL* protocol() { return &protocol_; }
  void SetEntries(std::vector<Entry> entries) { entries_ = std::move(entries); }
  const std::vector<Entry>& entries() const { return entries_; }

  EFI_STATUS GetEntry(CPU_ENUMERATION_PROTOCOL* self, UINT32 index, UINT32* id, UINT32* thread_count);

 private:
  Machine& machine_;
  CPU_ENUMERATION_PROTOCOL protocol_{};
  std::vector<Entry> entries_;
};

class DmarData {
 public:
  static constexpr size_t kUnits = 4;
  static constexpr size_t kDeviceScopeRecords = 3;

  struct Drhd {
    uint16_t type = 0;  // DRHD
    uint16_t length = 16;
    uint8_t flags = 0;
    uint16_t segment = 0;
    uint64_t base = 0;
    bool operator==(const Drhd&) const = default;
  };
  struct Rhsa {
    uint16_t type = 0;
    uint16_t length = 20;
    uint64_t base = 0;
    uint32_t domain = 0;
    bool operator==(const Rhsa&) const = default;
  };
  struct Atsr {
    uint16_t type = 0;
    uint16_t length = 8;
    uint8_t flags = 0;
    uint16_t segment = 0;
    bool operator==(const Atsr&) const = default;
  };
  using ScopeRecord = std::array<uint8_t, 8>;
  struct Contents {
    std::array<Drhd, kUnits> drhd{};
    std::array<Rhsa, kUnits> rhsa{};
    Atsr atsr{};
    std::array<ScopeRecord, kDeviceScopeRecords> scopes{};
    bool operator==(const Contents&) const = default;
  };

  explicit DmarData(Machine& machine);
  DMAR_DATA_PROTOCOL* protocol() { return &protocol_; }

  // Board set-up, before Start(): the structures' first contents and member 5's status.
  void SetInitial(const Contents& contents) { initial_ = contents; }
  void SetDeviceScopeStatus(EFI_STATUS status) { device_scope_status_ = status; }
  // Writes the first contents into the structures (Machine::Start calls it when the provider is
  // installed).
  void Publish();
  bool published() const { return published_; }
  // Names of the structures whose guard bytes were overwritten.
  std::vector<std::string> damaged_guards() const;

  const Contents& initial() const { return initial_; }
  // The DMAR table header as the module holds it (its 48 bytes; empty before Start()).
  std::vector<uint8_t> header_bytes() const;
  // What the structures hold now (the first contents before Publish()).
  Contents current() const;
  // Calls of member 0..5.
  const std::array<uint64_t, 6>& calls() const { return calls_; }

  // Member bodies.
  void* Member(size_t index);
  EFI_STATUS GetDeviceScopeBuffer(void** buffer);

 private:
  Machine& machine_;
  DMAR_DATA_PROTOCOL protocol_{};
  Contents initial_{};
  EFI_STATUS device_scope_status_ = 0;
  std::array<uint64_t, 6> calls_{};
  // One block per structure, the structure's bytes then kGuardBytes of kGuardFill.
  struct Block {
    std::string name;
    size_t size = 0;
    std::vector<uint8_t> bytes;
    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
  };
  enum { kDrhd, kDmarHeader, kAtsr, kRhsa, kRmrr, kScopes, kBlockCount };
  std::array<Block, kBlockCount> blocks_;
  bool published_ = false;
};

}  // namespace sim

#endif  // SIM_DMAR_DATA_H_
