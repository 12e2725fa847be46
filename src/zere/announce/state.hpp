#pragma once
// The announce path's state: what one announce is asked to do (AnnounceRequest) and how it ended
// (AnnounceOutcome), the pacing record shared by the attempt and the one-shot announce task
// (AnnounceState), the node's own stored announcement (LocalAnnouncement) and what a refresh hands to
// delivery (RefreshedAnnouncement), the served-service and published-tool tables the completion
// reads, and AnnounceComponent, which holds clones of every node part the announce path touches.
//
// Lock order: the announce lock is always the outermost; under it the base set's lock, the traversal
// lock, the local capabilities' lock, the index locks and the AnnounceState mutex are taken one at a
// time. The AnnounceState mutex is never held across a suspension.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/lock.hpp"
#include "zere/authority/install.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/capability/local.hpp"
#include "zere/capability/sets.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/node/config.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/audience.hpp"
#include "zere/peers/subprotocol_send.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::announce {

using capability::CapabilityAnnouncement;
using capability::CapabilitySet;
using node::Duration;

// The time to live every entry point but the loops uses.
inline constexpr Duration kDefaultAnnounceTtl = Duration::from_secs(300);
// Attempts of one announce chain: the first and three repeats after a Stale result.
inline constexpr int kMaxAnnounceAttempts = 4;

struct AnnounceRequest {
    Duration ttl = kDefaultAnnounceTtl;
    std::optional<CapabilitySet> capabilities;  // present: becomes the base set
    bool bypass_interval = false;
    // False: the announcement does not start a pacing interval (a greeting's, which the node's own
    // first announcement must not then wait behind).
    bool paced = true;
};

enum class AnnounceOutcome : uint8_t { Sent = 0, Deferred = 1, Stale = 2 };
const char* to_string(AnnounceOutcome outcome) noexcept;

// Pacing of announcements, behind its own mutex.
struct AnnounceState {
    std::optional<uint64_t> last_announce_ns;  // monotonic start of the last announcement
    uint64_t ticket = 0;                       // current announce task ticket
    uint64_t announce_count = 0;               // announcements started being sent
    uint64_t highest_service_generation = 0;   // of delivered announcements
    bool pending = false;                      // an announce task is scheduled and has not run
};

// ---- served services and published tools -----------------------------------------------------

enum class ServiceScope : uint8_t { Public = 0, OwnerOrg = 1, ProviderGrant = 2 };

// The services this node serves, by name, with the scope they are served in. Every insertion and
// removal moves the generation forward and wakes the change signal (the re-announce trigger).
class ServedServices {
public:
    ServedServices();
    // Adds or replaces `name`.
    void insert(std::string name, ServiceScope scope);
    // True when `name` was served.
    bool remove(const std::string& name);
    uint64_t generation() const;
    bool empty() const;
    std::vector<std::string> names_with_scope(ServiceScope scope) const;
    // A receiver for which the current state counts as seen.
    rt::watch::Receiver<uint64_t> subscribe() const;
    // Ends every subscriber's wait (the node's serving side is gone).
    void close();

private:
    mutable std::mutex mu_;
    std::map<std::string, ServiceScope> services_;
    uint64_t generation_ = 0;
    std::unique_ptr<node::GenerationWatch> watch_;
};

// A tool this node publishes, as the completion copies it into the announcement.
struct ToolDescriptor {
    std::string tool_id;
    std::string name;
    std::string version = "1.0.0";
    std::optional<std::string> description;
    std::optional<std::string> input_schema;
    std::optional<std::string> output_schema;
    std::vector<std::string> requires_;
    uint32_t estimated_time_ms = 0;
    bool stateless = true;
    bool streaming = false;
    std::vector<std::string> tags;
    std::optional<std::string> pricing_terms;
    // A tool bridged from another program (an MCP server): the announcement also carries the tag
    // "mcp-bridge", the tool id as a tag and these "tool::<id>::<suffix>" entries; its schemas travel
    // by the describe service, not in the announcement.
    bool bridged = false;
    std::map<std::string, std::string> bridge_metadata;
};

// Tool id -> descriptor, with a cached list of copies that every change drops.
class PublishedTools {
public:
    void publish(ToolDescriptor tool);
    bool unpublish(const std::string& tool_id);
    // Replaces every bridged tool by `tools` (a later entry of one id wins) and gives back the bridged
    // tools held before, so a caller can put them back; tools that are not bridged stay.
    std::vector<ToolDescriptor> replace_bridged(std::vector<ToolDescriptor> tools);
    size_t size() const;
    // The cached list (made on first use after a change), in id order.
    std::shared_ptr<const std::vector<ToolDescriptor>> snapshot() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, ToolDescriptor> tools_;
    mutable std::shared_ptr<const std::vector<ToolDescriptor>> cached_;
};

// ---- the stored own announcement ----------------------------------------------------------------

struct LocalAnnouncement {
    CapabilityAnnouncement announcement;
    std::vector<std::vector<uint8_t>> scoped_frames;
    std::shared_ptr<authority::NodeAuthority> owner_record_used;  // none: no scoped frame needs it
    std::shared_ptr<const void> grants_used;                      // none: no scoped frame needs it
    uint64_t service_generation = 0;
};

// The last completed set whose announcement fitted one message, kept so that a re-announce whose
// completion outgrew the limit (a service served, a tool published, an address learnt, a certificate
// attached) can go on announcing what fits. Read and written only under the announce lock.
struct LastFittingSet {
    CapabilitySet set;
    std::optional<SocketAddr> reflex_addr;
    std::size_t bytes = 0;
};

// Re-announces (no caller's set: a caller's set that does not fit is refused to the caller) whose
// completed set did not fit: counted, with the sizes of the last one, for the node's metrics; one line
// on standard error at most every kLogGapSecs.
struct OversizeReport {
    static constexpr uint64_t kLogGapSecs = 60;
    std::atomic<uint64_t> refused{0};          // no set that fits was known: nothing stored or sent
    std::atomic<uint64_t> kept_last_fit{0};    // announces that sent the last fitting set instead
    std::atomic<uint64_t> last_bytes{0};       // the size the last oversized completion would have had
    std::atomic<uint64_t> last_kept_bytes{0};  // the size of the set announced in its place
    std::mutex log_mu;
    std::optional<uint64_t> logged_at_secs;
};

struct RefreshedAnnouncement {
    std::string json;
    std::vector<std::vector<uint8_t>> scoped_frames;
    uint64_t service_generation = 0;
};

// ---- the component -------------------------------------------------------------------------------

struct AnnounceSettings {
    Duration min_announce_interval = Duration::from_secs(10);
    Duration ttl_base_interval = Duration::from_secs(150);
    Duration settle_delay = Duration::from_millis(100);
    Duration nat_interval = Duration::from_secs(150);
    bool ack_ranges = false;
    // A node that has announced nothing announces its base set when it greets a peer after a handshake
    // (a peer reads its channel frames only then). Tests that count every announcement between a few
    // nodes turn it off before their handshakes.
    bool greet_unannounced = true;
};

struct AnnounceComponent {
    // Identity and settings.
    uint64_t node_id = 0;
    std::shared_ptr<const EntityKeypair> identity;
    // The node's Noise static public key, announced so that a peer can dial this life of the node.
    std::optional<std::array<uint8_t, 32>> static_key;
    AnnounceSettings settings;
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;
    node::NodeShutdown shutdown;
    std::shared_ptr<node::SelfHandleCell> self_handle;

    // The announce lock, the pacing record, the base set, the stored own announcement.
    std::shared_ptr<AnnounceLock> lock = std::make_shared<AnnounceLock>();
    std::shared_ptr<std::mutex> state_mu = std::make_shared<std::mutex>();
    std::shared_ptr<AnnounceState> state = std::make_shared<AnnounceState>();
    struct BaseSet {
        mutable std::shared_mutex mu;
        std::optional<CapabilitySet> set;
    };
    std::shared_ptr<BaseSet> base = std::make_shared<BaseSet>();
    std::shared_ptr<std::atomic<std::shared_ptr<const LocalAnnouncement>>> local =
        std::make_shared<std::atomic<std::shared_ptr<const LocalAnnouncement>>>();
    std::shared_ptr<std::atomic<uint64_t>> version;  // shared with the capabilities component
    std::shared_ptr<capability::LocalCapabilities> local_capabilities =
        std::make_shared<capability::LocalCapabilities>();
    std::shared_ptr<std::optional<LastFittingSet>> last_fit = std::make_shared<std::optional<LastFittingSet>>();
    std::shared_ptr<OversizeReport> oversize = std::make_shared<OversizeReport>();

    // What the completion reads.
    std::shared_ptr<ServedServices> served = std::make_shared<ServedServices>();
    std::shared_ptr<PublishedTools> tools = std::make_shared<PublishedTools>();
    std::shared_ptr<std::atomic<uint8_t>> nat_class;
    std::shared_ptr<std::atomic<std::shared_ptr<const SocketAddr>>> reflex_addr;
    std::shared_ptr<std::mutex> traversal_lock;

    // Owner state: the installed authority, the owner-certificate flag and the authority epoch.
    std::shared_ptr<std::atomic<std::shared_ptr<authority::NodeAuthority>>> installed_authority;
    std::shared_ptr<std::atomic<bool>> owner_cert_flag;
    std::shared_ptr<std::atomic<uint64_t>> authority_epoch;
    // The provider grant audiences this node seals granted services for (the provider-side install
    // fills it); each full announce reads one snapshot of it.
    std::shared_ptr<org::GrantAudienceRegistry> provider_grants = std::make_shared<org::GrantAudienceRegistry>();

    // Self-index and delivery.
    std::shared_ptr<folds::CapabilityFold> index;
    node::SubprotocolSendContext send;
    // Requests a pingwave burst with the given extra rounds; none: nothing to trigger.
    std::function<void(uint8_t)> trigger_pingwave;
};

}  // namespace qel::zere::announce
