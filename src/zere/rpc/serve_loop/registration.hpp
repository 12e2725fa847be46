#pragma once
// Serving a service: the node-wide pieces every serve loop uses, in the order it uses them.
//
//   register_service_channels  validates "<service>.requests", "<service>.replies.<16 zeros>" and
//                              "<service>.replies.prefix", then installs, each only where the registry
//                              has nothing yet under its key, the request channel's exact configuration
//                              (global, open) and the reply prefix "<service>.replies." (global,
//                              origin-bound: a subscriber must own the origin hash the name ends with).
//                              A configuration the application registered first wins.
//   ChannelHandlerTable        the request channel's frame handler (zere/channel/handler_table.hpp).
//   ServedServiceTable         name -> {frame handler id, announcement mode}, with one retraction
//                              counter and a change signal. Removals are checked against the id, so
//                              an old handle's release cannot remove a newer registration.
//   announce_rpc_services      self-indexes "qrpc:<service>" for every served service (any mode) with
//                              a ttl of 300 s; nothing is sent to peers. The announcement keeps the
//                              node's current own allow-lists: an empty list would open a service the
//                              node had restricted.
//
// The served-service table drives the node's announcements through the announce path's own served
// services (announce::ServedServices): every effective change of name or mode is mirrored there, whose
// generation watch is the change signal and wakes the re-announce loop.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "zere/subnet/errors.hpp"

namespace qel::zere::announce {
class ServedServices;
struct AnnounceComponent;
}  // namespace qel::zere::announce

namespace qel::zere::channel {
class ChannelConfigRegistry;
}

namespace qel::zere::rpc::serve {

// The error of the serve paths. Kinds 0, 1 and 5 come from here and from the serve loops; the others
// belong to tool, protected and subnet-export serving.
struct ServeError {
    enum class Kind : uint8_t {
        InvalidServiceName = 0,            // "invalid service name: {}"
        AlreadyServing = 1,                // "already serving service `{}` on this node"
        PaidTool = 2,                      // "{}"
        FreeTool = 3,                      // "{}"
        ProtectedNeedsAuthority = 4,       // "protected service `{}` requires an installed node authority; ..."
        InvalidProtectedRegistration = 5,  // "invalid protected registration: {}"
        SubnetExportNotAuthorized = 6,     // "subnet export not authorized: {}"
        AnnouncementTooLarge = 7,          // "{}": the service's tag would not fit the announcement
    };
    Kind kind = Kind::InvalidServiceName;
    std::string text;
    // A refusal of the subnet layer's: its kind (whose code text `text` also holds), so callers need not
    // read it back out of the text.
    std::optional<subnet::SubnetError::Kind> subnet_kind;

    static ServeError invalid_service_name(std::string t) { return {Kind::InvalidServiceName, std::move(t)}; }
    static ServeError already_serving(std::string service) { return {Kind::AlreadyServing, std::move(service)}; }
    static ServeError protected_needs_authority(std::string service) {
        return {Kind::ProtectedNeedsAuthority, std::move(service)};
    }
    static ServeError invalid_protected_registration(std::string t) {
        return {Kind::InvalidProtectedRegistration, std::move(t)};
    }
    // An invalid protected registration the subnet layer refuses with `k`: "invalid protected
    // registration: subnet:<code>: <detail>".
    static ServeError subnet_refused(subnet::SubnetError::Kind k, std::string_view detail);
    static ServeError announcement_too_large(std::string t) { return {Kind::AnnouncementTooLarge, std::move(t)}; }

    std::string to_string() const;
    friend bool operator==(const ServeError&, const ServeError&) = default;
};

// The channel names of a service.
std::string request_channel_name(std::string_view service);
std::string reply_channel_prefix(std::string_view service);                 // "<service>.replies."
std::string reply_channel_name(std::string_view service, uint64_t origin);  // prefix + 16 lower-case hex

// Installs the service's two channel configurations (see above). Kind 0 with the service name when any
// of the three names is invalid; nothing is installed then.
Result<void, ServeError> register_service_channels(channel::ChannelConfigRegistry& registry, std::string_view service);

// 0: announced publicly; 1: only to the provider's own organisation; 2: only to grant holders.
enum class AnnouncementMode : uint8_t { Public = 0, SameOrg = 1, Granted = 2 };

class ServedServiceTable {
public:
    struct Entry {
        uint64_t handler_id = 0;
        AnnouncementMode mode = AnnouncementMode::Public;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // `announced` is the announce path's table of served services that every effective change is
    // mirrored into; none: the table keeps one of its own (a node without an announce path).
    explicit ServedServiceTable(std::shared_ptr<announce::ServedServices> announced = nullptr);
    ServedServiceTable(const ServedServiceTable&) = delete;
    ServedServiceTable& operator=(const ServedServiceTable&) = delete;

    // Adds `name`, or updates its id and mode. A change to a non-zero mode that differs from the stored
    // one moves the retraction counter; only a new name or a changed mode signals a change.
    void insert(const std::string& name, uint64_t handler_id, AnnouncementMode mode);
    // Removes `name` only when it is stored under `handler_id`; then the retraction counter moves and
    // the change is signalled. Returns whether it removed.
    bool remove(const std::string& name, uint64_t handler_id);

    std::optional<Entry> get(const std::string& name) const;
    // Every entry, in no particular order (one shard at a time, under its read lock).
    std::vector<std::pair<std::string, Entry>> entries() const;
    size_t size() const { return map_.size(); }

    uint64_t retraction_counter() const noexcept { return retractions_.load(std::memory_order_acquire); }
    // The change signal: its generation, and a receiver woken by every later change.
    uint64_t generation() const;
    rt::watch::Receiver<uint64_t> subscribe() const;
    const std::shared_ptr<announce::ServedServices>& announced() const noexcept { return announced_; }

private:
    ShardedMap<std::string, Entry, KeyedHash<std::string>> map_;
    std::atomic<uint64_t> retractions_{0};
    std::shared_ptr<announce::ServedServices> announced_;
};

// Rebuilds the node's own announcement with a "qrpc:<service>" tag per served service, signs it with a
// ttl of 300 s and the next announcement version and self-indexes it. Never fails visibly; nothing is
// sent to peers.
void announce_rpc_services(const announce::AnnounceComponent& announce, const ServedServiceTable& served);

}  // namespace qel::zere::rpc::serve
