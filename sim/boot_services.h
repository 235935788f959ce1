// The boot services of the simulated platform: the EFI_BOOT_SERVICES table, wired to the pool
// (sim/pool.h), the event dispatcher with its task priority levels (sim/events.h) and the handle
// database (sim/handle_database.h).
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
#include <string>
#include <utility>
#include <vector>

#include "platform/efi_system_table.h"
#include "sim/events.h"
#include "sim/handle_database.h"
#include "sim/pool.h"

namespace sim {

class Machine;

class BootServices {
 public:
  explicit BootServices(Machine& machine);
  ~BootServices();
  BootServices(const BootServices&) = delete;
  BootServices& operator=(const BootServices&) = delete;

  EFI_BOOT_SERVICES* table() { return &table_; }
  // Back to the state of new boot services: the table as built, the pool, events and handles
  // empty, each keeping the room its lists took (a machine rebooted for board after board).
  void Reset();

  // ---- Host API --------------------------------------------------------------------------------

  EFI_STATUS InstallOnNewHandle(const EFI_GUID& protocol, void* interface, EFI_HANDLE* handle = nullptr) {
    return database_.InstallOnNewHandle(protocol, interface, handle);
  }
  // An image handle (a new handle carrying a loaded-image protocol), for the driver or for another
  // image that owns resources on the board.
  EFI_HANDLE CreateImageHandle(const std::string& name, EFI_SYSTEM_TABLE* system_table = nullptr) {
    return database_.CreateImageHandle(name, system_table);
  }
  void SignalEventGroup(const EFI_GUID& group) { dispatcher_.SignalEventGroup(group); }
  bool IsValidHandle(EFI_HANDLE handle) const { return database_.IsValidHandle(handle); }
  bool IsValidEvent(EFI_EVENT event) const { return dispatcher_.IsValidEvent(event); }
  EFI_TPL current_tpl() const { return dispatcher_.current_tpl(); }

  std::vector<EventInfo> events() const { return dispatcher_.events(); }
  const std::vector<ProtocolInstallation>& installations() const { return database_.installations(); }
  const std::vector<OpenProtocolRecord>& opens() const { return database_.opens(); }
  std::vector<std::pair<EFI_GUID, void*>> ProtocolsOn(EFI_HANDLE handle) const {
    return database_.ProtocolsOn(handle);
  }
  std::vector<EFI_HANDLE> handles() const { return database_.handles(); }

  const std::vector<PoolFault>& pool_faults() const { return pool_.faults(); }
  const std::vector<TplFault>& tpl_faults() const { return dispatcher_.tpl_faults(); }
  std::vector<PoolBlock> live_allocations() const { return pool_.live_allocations(); }
  const std::vector<PoolBlock>& allocations() const { return pool_.allocations(); }
  const PoolBlock* FindBlock(const void* address) const { return pool_.FindBlock(address); }
  size_t CheckPoolGuards() { return pool_.CheckGuards(); }

  // ---- Service bodies --------------------------------------------------------------------------

  EFI_TPL RaiseTPL(EFI_TPL new_tpl) { return dispatcher_.RaiseTPL(new_tpl); }
  void RestoreTPL(EFI_TPL old_tpl) { dispatcher_.RestoreTPL(old_tpl); }
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    return pool_.AllocatePool(type, size, buffer);
  }
  EFI_STATUS FreePool(VOID* buffer) { return pool_.FreePool(buffer); }
  EFI_STATUS AllocateForService(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    return pool_.AllocateForService(type, size, buffer);
  }

  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context, EFI_EVENT* event) {
    return dispatcher_.CreateEvent(type, tpl, notify, context, event);
  }
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                           const EFI_GUID* group, EFI_EVENT* event) {
    return dispatcher_.CreateEventEx(type, tpl, notify, context, group, event);
  }
  EFI_STATUS SignalEvent(EFI_EVENT event) { return dispatcher_.SignalEvent(event); }
  // Closing an event also ends the protocol notifications registered with it.
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event) { return dispatcher_.CheckEvent(event); }

  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      VOID* interface) {
    return database_.InstallProtocolInterface(handle, protocol, type, interface);
  }
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, const ProtocolPairs& pairs) {
    return database_.InstallMultipleProtocolInterfaces(handle, pairs);
  }
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface) {
    return database_.UninstallProtocolInterface(handle, protocol, interface);
  }
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, const ProtocolPairs& pairs) {
    return database_.UninstallMultipleProtocolInterfaces(handle, pairs);
  }
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* old_interface,
                                        VOID* new_interface) {
    return database_.ReinstallProtocolInterface(handle, protocol, old_interface, new_interface);
  }
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
    return database_.HandleProtocol(handle, protocol, interface);
  }
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
    return database_.RegisterProtocolNotify(protocol, event, registration);
  }
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key, UINTN* buffer_size,
                          EFI_HANDLE* buffer) {
    return database_.LocateHandle(search, protocol, key, buffer_size, buffer);
  }
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key,
                                UINTN* count, EFI_HANDLE** buffer) {
    return database_.LocateHandleBuffer(search, protocol, key, count, buffer);
  }
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
    return database_.LocateProtocol(protocol, registration, interface);
  }
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes) {
    return database_.OpenProtocol(handle, protocol, interface, agent, controller, attributes);
  }
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller) {
    return database_.CloseProtocol(handle, protocol, agent, controller);
  }
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, VOID* table);
  EFI_STATUS CalculateCrc32(const VOID* data, UINTN size, UINT32* crc);

  // Runs a traced "not modelled" answer for a member the simulator does not implement.
  EFI_STATUS Unsupported(const char* service);

 private:
  void BuildTable();

  Machine& machine_;
  EFI_BOOT_SERVICES table_{};
  Pool pool_;
  EventDispatcher dispatcher_;
  HandleDatabase database_;
};

}  // namespace sim

#endif  // SIM_BOOT_SERVICES_H_
