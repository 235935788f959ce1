// The handle database of the simulated boot services: handles and the protocol interfaces on
// them, protocol notifications, the locate services and the open-protocol records.
//
// A handle exists only while it carries an interface. Installing an interface queues the events
// of the notifications registered for its protocol; their notifies run when the installing
// service returns. LocateHandle and LocateProtocol with a registration hand out the installations
// made since the registration, one per call, oldest first.
#ifndef SIM_HANDLE_DATABASE_H_
#define SIM_HANDLE_DATABASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/efi_system_table.h"
#include "platform/loaded_image.h"

namespace sim {

class EventDispatcher;
class Machine;
class Pool;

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

// (GUID, interface) pairs of a multiple-interface call, in call order.
using ProtocolPairs = std::vector<std::pair<const EFI_GUID*, VOID*>>;

class HandleDatabase {
 public:
  HandleDatabase(Machine& machine, Pool& pool, EventDispatcher& events);
  ~HandleDatabase();
  HandleDatabase(const HandleDatabase&) = delete;
  HandleDatabase& operator=(const HandleDatabase&) = delete;

  // Back to the state of a new database (no handles, registrations or records), keeping the room
  // its lists took.
  void Reset();

  // ---- Service bodies (traced) -----------------------------------------------------------------

  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      VOID* interface);
  // Installs pair by pair and takes back what it installed when a pair fails.
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, const ProtocolPairs& pairs);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface);
  // Uninstalls pair by pair and puts back what it removed when a pair is not there.
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, const ProtocolPairs& pairs);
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

  // ---- Host API --------------------------------------------------------------------------------

  // Installs `interface` under `protocol` on a new handle, as a provider module would (registered
  // notifications fire). Returns the status; the handle in *handle.
  EFI_STATUS InstallOnNewHandle(const EFI_GUID& protocol, void* interface, EFI_HANDLE* handle = nullptr);
  // An image handle (a new handle carrying a loaded-image protocol).
  EFI_HANDLE CreateImageHandle(const std::string& name, EFI_SYSTEM_TABLE* system_table);
  // Ends the protocol notifications registered with `event` (it is being closed).
  void EndNotifications(EFI_EVENT event);

  bool IsValidHandle(EFI_HANDLE handle) const;
  const std::vector<ProtocolInstallation>& installations() const { return installations_; }
  const std::vector<OpenProtocolRecord>& opens() const { return opens_; }
  // The interfaces installed on a handle, in installation order.
  std::vector<std::pair<EFI_GUID, void*>> ProtocolsOn(EFI_HANDLE handle) const;
  // Handles currently in the database, in creation order.
  std::vector<EFI_HANDLE> handles() const;

 private:
  struct Handle;
  struct Interface;
  struct Registration;
  struct GuidHash {
    size_t operator()(const EFI_GUID& guid) const;
  };
  struct GuidSame {
    bool operator()(const EFI_GUID& a, const EFI_GUID& b) const;
  };

  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key,
                    std::vector<EFI_HANDLE>* found, Registration** registration);
  Handle* FindHandle(EFI_HANDLE handle) const;
  Registration* FindRegistration(const void* key) const;
  Handle* NewHandle();
  void RemoveHandleIfEmpty(Handle* handle);
  Interface* FindInterface(Handle* handle, const EFI_GUID& protocol) const;
  EFI_STATUS InstallOne(Handle** target, const EFI_GUID& protocol, void* interface);
  void AddInterface(Handle* handle, const EFI_GUID& protocol, void* interface);
  void RemoveInterface(Handle* handle, const EFI_GUID& protocol);
  bool PopRegistered(Registration* registration, EFI_HANDLE* handle, void** interface);

  Machine& machine_;
  Pool& pool_;
  EventDispatcher& events_;
  std::vector<std::unique_ptr<Handle>> handles_;
  // The handles carrying each protocol, in the database's (creation) order, kept in step with
  // every install and uninstall: LocateProtocol and a by-protocol search read the first or all of
  // them without a pass over every handle. A protocol's entry stays when its list empties (Reset()
  // too): an empty list counts as no entry.
  std::unordered_map<EFI_GUID, std::vector<Handle*>, GuidHash, GuidSame> carriers_;
  // The protocols looked up last and their entries in carriers_: the driver looks the same few
  // protocols up before each write it records. Entries are never erased (a protocol's list only
  // empties), and an unordered_map keeps its elements where they are when it grows, so the
  // pointers stay valid. The entry of a protocol nothing carries is empty, never null.
  struct RecentLookup {
    EFI_GUID protocol{};
    const std::vector<Handle*>* carriers = nullptr;
  };
  static constexpr size_t kRecentLookups = 4;
  RecentLookup recent_[kRecentLookups];
  size_t next_recent_ = 0;  // the entry the next miss replaces
  const std::vector<Handle*>& CarriersOf(const EFI_GUID& protocol);
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::vector<ProtocolInstallation> installations_;
  std::vector<OpenProtocolRecord> opens_;
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> loaded_images_;
  uint64_t next_handle_id_ = 1;
};

}  // namespace sim

#endif  // SIM_HANDLE_DATABASE_H_
