// The boot services of the simulated platform: a complete EFI_BOOT_SERVICES table over a pool
// allocator, a handle database and an event dispatcher with task priority levels.
//
// Pool: every block is tracked with its type, size and the phase that allocated it; freeing an
// unknown, interior or already-freed pointer is recorded as a pool fault (and answered
// EFI_INVALID_PARAMETER). New blocks are filled with a non-zero pattern (pool memory has no
// defined content), guard bytes behind each block catch writes past its end, and freed blocks are
// never reused, so that a stale pointer stays recognisable.
//
// Events: notify functions run at their TPL. A signalled EVT_NOTIFY_SIGNAL event is queued; queued
// notifies run whenever the current TPL is below theirs, the highest TPL first and in signal order
// within a TPL; a notify never interrupts one of its own TPL (it is queued behind it).
//
// Every service writes one Trace::Service event (name, short arguments, status). Members the
// driver has no use for answer EFI_UNSUPPORTED and are traced like the others.
//
// The public member functions named like the services are the services' bodies; host code may
// call them directly (a provider allocating pool, a module signalling an event), and they behave
// exactly as the table's entries.
#ifndef SIM_BOOT_SERVICES_H_
#define SIM_BOOT_SERVICES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/efi_system_table.h"

namespace sim {

class Machine;

// EFI_LOADED_IMAGE_PROTOCOL (UEFI "Loaded Image Protocol"), which the core installs on every image
// handle. The simulator fills the members it knows; the driver never reads it.
constexpr EFI_GUID kLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID* Unload;
};

struct PoolBlock {
  void* address = nullptr;
  size_t size = 0;
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  std::string phase;
  bool freed = false;
};

struct PoolFault {
  enum class Kind { kUnknownPointer, kDoubleFree, kInteriorPointer, kNullPointer, kOverrun };
  Kind kind = Kind::kUnknownPointer;
  const void* address = nullptr;  // the pointer passed (kOverrun: the block)
  size_t block_size = 0;          // the block concerned, when there is one
  std::string phase;
};
const char* PoolFaultName(PoolFault::Kind kind);

// A misuse of the TPL services (raising below, or restoring above, the current level).
struct TplFault {
  std::string service;
  EFI_TPL current = 0;
  EFI_TPL requested = 0;
  std::string phase;
};

struct EventInfo {
  EFI_EVENT event = nullptr;
  uint32_t type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  const void* context = nullptr;
  bool has_group = false;
  EFI_GUID group{};
  bool closed = false;
  std::string phase;         // who created it
  std::string closed_phase;  // when it was closed
  uint64_t signals = 0;      // SignalEvent calls that reached it (directly or through its group)
  uint64_t notifies = 0;     // times its notify function ran
};

struct ProtocolInstallation {
  EFI_HANDLE handle = nullptr;
  EFI_GUID protocol{};
  void* interface = nullptr;
  std::string phase;
  bool uninstalled = false;
};

struct OpenProtocolRecord {
  EFI_HANDLE handle = nullptr;
  EFI_GUID protocol{};
  EFI_HANDLE agent = nullptr;
  EFI_HANDLE controller = nullptr;
  uint32_t attributes = 0;
  EFI_STATUS status = 0;
  std::string phase;
  bool closed = false;
};

class BootServices {
 public:
  explicit BootServices(Machine& machine);
  ~BootServices();
  BootServices(const BootServices&) = delete;
  BootServices& operator=(const BootServices&) = delete;

  EFI_BOOT_SERVICES* table() { return &table_; }

  // ---- Host API --------------------------------------------------------------------------------

  // Installs `interface` under `protocol` on a new handle, as a provider module would (registered
  // notifications fire). Returns the status; the handle in *handle.
  EFI_STATUS InstallOnNewHandle(const EFI_GUID& protocol, void* interface, EFI_HANDLE* handle = nullptr);
  // An image handle (a new handle carrying a loaded-image protocol), for the driver or for another
  // image that owns resources on the board.
  EFI_HANDLE CreateImageHandle(const std::string& name, EFI_SYSTEM_TABLE* system_table = nullptr);
  // Signals every event of the group, as another module does by signalling an event of its own in
  // that group. Queued notifies run before this returns (the caller is at TPL_APPLICATION).
  void SignalEventGroup(const EFI_GUID& group);
  bool IsValidHandle(EFI_HANDLE handle) const;
  bool IsValidEvent(EFI_EVENT event) const;
  EFI_TPL current_tpl() const { return current_tpl_; }

  std::vector<EventInfo> events() const;
  const std::vector<ProtocolInstallation>& installations() const { return installations_; }
  const std::vector<OpenProtocolRecord>& opens() const { return opens_; }
  // The interfaces installed on a handle, in installation order.
  std::vector<std::pair<EFI_GUID, void*>> ProtocolsOn(EFI_HANDLE handle) const;
  // Handles currently in the database, in creation order.
  std::vector<EFI_HANDLE> handles() const;

  const std::vector<PoolFault>& pool_faults() const { return pool_faults_; }
  const std::vector<TplFault>& tpl_faults() const { return tpl_faults_; }
  // Blocks not yet freed, in allocation order (the leak view).
  std::vector<PoolBlock> live_allocations() const;
  // Every block ever allocated, freed ones included, in allocation order.
  const std::vector<PoolBlock>& allocations() const { return blocks_; }
  // The block that starts at `address` (live or freed), or null.
  const PoolBlock* FindBlock(const void* address) const;
  // Checks the guard bytes of every live block; each damaged one is recorded as a kOverrun fault
  // (once per block). Returns the number of damaged blocks found by this call.
  size_t CheckPoolGuards();

  // ---- Service bodies --------------------------------------------------------------------------

  EFI_TPL RaiseTPL(EFI_TPL new_tpl);
  void RestoreTPL(EFI_TPL old_tpl);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  // Pool that a firmware service allocates on its caller's behalf (a handle buffer, a table copy):
  // tracked and fault-injected like AllocatePool, but not traced as a call of its own.
  EFI_STATUS AllocateForService(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);

  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context, EFI_EVENT* event);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                           const EFI_GUID* group, EFI_EVENT* event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);

  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      VOID* interface);
  // (GUID, interface) pairs; atomic: either every pair is installed or none.
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE* handle,
                                               const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE handle,
                                                 const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* old_interface,
                                        VOID* new_interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key, UINTN* buffer_size,
                          EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key,
                                UINTN* count, EFI_HANDLE** buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, VOID* table);
  EFI_STATUS CalculateCrc32(const VOID* data, UINTN size, UINT32* crc);

  // Runs a traced "not modelled" answer for a member the simulator does not implement.
  EFI_STATUS Unsupported(const char* service);

 private:
  struct Event;
  struct Handle;
  struct Interface;
  struct Registration;

  EFI_STATUS NewEvent(const char* service, UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                      const EFI_GUID* group, EFI_EVENT* event);
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key,
                    std::vector<EFI_HANDLE>* found, Registration** registration);
  Handle* FindHandle(EFI_HANDLE handle) const;
  Event* FindEvent(EFI_EVENT event) const;
  Registration* FindRegistration(const void* key) const;
  Handle* NewHandle(const std::string& phase);
  void RemoveHandleIfEmpty(Handle* handle);
  Interface* FindInterface(Handle* handle, const EFI_GUID& protocol) const;
  void AddInterface(Handle* handle, const EFI_GUID& protocol, void* interface);
  void RemoveInterface(Handle* handle, const EFI_GUID& protocol);
  void QueueEvent(Event* event);
  void DispatchNotifies();
  bool PopRegistered(Registration* registration, EFI_HANDLE* handle, void** interface);
  bool GuardIntact(size_t index) const;
  void Fault(PoolFault::Kind kind, const void* address, size_t size);

  Machine& machine_;
  EFI_BOOT_SERVICES table_{};
  EFI_TPL current_tpl_ = TPL_APPLICATION;

  std::vector<PoolBlock> blocks_;                       // every allocation, in order
  std::unordered_map<const void*, size_t> block_index_;  // start address -> index in blocks_
  std::vector<std::unique_ptr<uint64_t[]>> storage_;    // backing memory, never reused
  std::vector<bool> guard_reported_;
  std::vector<PoolFault> pool_faults_;
  std::vector<TplFault> tpl_faults_;

  std::vector<std::unique_ptr<Event>> events_;
  std::map<EFI_TPL, std::deque<Event*>> pending_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::vector<ProtocolInstallation> installations_;
  std::vector<OpenProtocolRecord> opens_;
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> loaded_images_;
  uint64_t next_handle_id_ = 1;
};

}  // namespace sim

#endif  // SIM_BOOT_SERVICES_H_
