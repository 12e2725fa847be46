#include "redex/manager.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/known_nodes.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/reach.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "redex/disk/layout.hpp"
#include "redex/metrics_text.hpp"
#include "runtime/process.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/folds.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/peers.hpp"
#include "zere/receive/dispatch_slots.hpp"

namespace qel::redex {

rt::RuntimeHandle redex_runtime() {
    // Made once per process and deliberately never destroyed: files and tasks of managers of every
    // thread use it until the process ends. A forked child inherits the parent's runtime without its
    // threads, so the child makes its own on first use (the parent's is left alone, never stopped).
    static std::mutex mu;
    static std::shared_ptr<rt::Runtime>* runtime = nullptr;
    std::lock_guard lock(mu);
    if (runtime == nullptr || !rt::made_in_this_process((*runtime)->handle())) {
        rt::RuntimeOptions o;
        o.thread_name = "qel-redex";
        auto r = rt::Runtime::create(o);
        if (!r) QEL_BUG("redex: the process-wide runtime could not be started");
        runtime = new std::shared_ptr<rt::Runtime>(std::move(*r));
    }
    return (*runtime)->handle();
}

// The member list of a new replicated channel. Pinned: its list. ColocationStrict: none (a local log
// until something places it). Standard: a persistent channel that agreed on a list before keeps it;
// otherwise the `factor` smallest node ids among this node and the peers connected to it now (with too
// few peers, and the nodes it reaches over the mesh's routes), which the members then confirm to each
// other before acting on it (replication/members.hpp). Too few of
// them is refused here rather than leaving a log that replicates nowhere; a list without this node
// opens the channel as an outside reader.
struct PlacedMembers {
    std::vector<uint64_t> members;
    std::vector<uint64_t> view;   // Standard: this node and its connected peers when it chose
    uint64_t proposer = 0;        // Standard: the node whose choice the list is (0: this node's own)
    bool agreed = false;          // Standard: heard agreed by its members
    std::vector<uint64_t> known;  // Standard: the nodes it knew in the mesh when it chose
    size_t known_lost = 0;        // Standard: and those of them whose ids were lost to damage
};

namespace {

// The reopen check against the config stored in the file: only the replication part is compared. A
// reopen that names no replication config takes the first open's (a service that opens a channel by
// name, such as a Cortex model, reads and writes a replicated channel as the first open made it).
std::optional<RedexError> reopen_check(const RedexFile& file, const std::optional<ReplicationConfig>& requested) {
    const auto& original = file.config().replication;
    if (original) {
        if (requested && !(*requested == *original))
            return RedexError::channel(
                fmt::format("reopen of '{}' supplied a replication config different from the original", file.name()));
        return std::nullopt;
    }
    if (requested)
        return RedexError::channel(fmt::format(
            "reopen of '{}' specified a replication config; the original opened without replication", file.name()));
    return std::nullopt;
}

using OpenResult = Result<std::shared_ptr<RedexFile>, RedexError>;

OpenResult checked(const std::shared_ptr<RedexFile>& file, const std::optional<ReplicationConfig>& requested) {
    if (auto err = reopen_check(*file, requested)) return std::unexpected(std::move(*err));
    return file;
}

using Placed = PlacedMembers;

// The peers that proved their id to this node: a session it dialled with the peer's static key, or
// one bound to the peer's entity by its signed announcement. Whoever holds the mesh key can answer a
// handshake under any id it makes up; such a session carries traffic, but it names nobody this node
// may count or place a log on.
std::vector<uint64_t> proven_peers(const zere::node::ZereNode& mesh) {
    std::vector<uint64_t> ids;
    mesh.peers()->peers->for_each([&](const uint64_t& id, const auto&) { ids.push_back(id); });
    std::erase_if(ids, [&](uint64_t id) { return !zere::peers::peer_proven(*mesh.peers(), id); });
    return ids;
}

// This node, its proven peers (with sessions, or failed and not yet evicted) and, where only signed
// announcements are taken, every node whose announcement it holds (its id is derived from the entity
// that signed it).
std::vector<uint64_t> seen_in_mesh(const zere::node::ZereNode& mesh) {
    std::vector<uint64_t> seen{mesh.node_id()};
    for (uint64_t id : proven_peers(mesh)) seen.push_back(id);
    if (mesh.config().require_signed_capabilities && mesh.folds() && mesh.folds()->capability_index) {
        const auto announced = zere::capability::query(*mesh.folds()->capability_index, {});
        seen.insert(seen.end(), announced.begin(), announced.end());
    }
    return seen;
}

// Samples the mesh into the node's known set until the manager goes: what the tables hold fades (an
// eviction, an expiry), the set keeps it (replication/known_nodes.hpp).
rt::Task<void> sample_known_nodes(std::weak_ptr<ReplicationWiring> weak, rt::RuntimeHandle runtime) {
    // The lambda below captures a named copy of the parameter, and is itself a named local moved into
    // the co_await (the g++ 12 note in runtime/runtime.hpp).
    const std::weak_ptr<ReplicationWiring> held = weak;  // NOLINT(performance-unnecessary-copy-initialization)
    for (;;) {
        std::shared_ptr<rt::NodeClock> clock;
        if (auto wiring = held.lock()) clock = wiring->mesh->clock();
        if (!clock) co_return;
        // Ends quietly when the manager aborts it (no unwinding through the co_await), the wait a
        // named local (the g++ 12 note).
        auto nap = clock->sleep_until_unless_cancelled(
            rt::NodeClock::deadline_after(clock->monotonic_ns(), replication::kKnownSampleInterval));
        if (!co_await std::move(nap)) co_return;
        // The set is written to disk when it grows: off the runtime's workers.
        auto sample = [held] {
            auto wiring = held.lock();
            if (!wiring) return false;
            (void)wiring->known->learn(seen_in_mesh(*wiring->mesh));
            return true;
        };
        const bool live = co_await rt::spawn_blocking(runtime, std::move(sample));
        if (!live) co_return;
    }
}

Result<Placed, RedexError> members_for(const ReplicationConfig& config, const std::string& name,
                                       const ReplicationWiring& wiring,
                                       const std::optional<std::filesystem::path>& channel_dir) {
    const zere::node::ZereNode& mesh = *wiring.mesh;
    using Kind = PlacementStrategy::Kind;
    if (config.placement.kind == Kind::Pinned) return Placed{config.placement.pinned, {}};
    if (config.placement.kind != Kind::Standard) return Placed{};
    if (channel_dir)
        if (auto kept = replication::read_agreed_members(*channel_dir / replication::kMembersFile);
            kept && kept->size() == config.factor)
            return Placed{*kept, *kept};
    const uint64_t self = mesh.node_id();
    std::vector<uint64_t> candidates{self};
    for (uint64_t id : proven_peers(mesh))
        if (id != self) candidates.push_back(id);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const size_t factor = config.factor;
    const size_t peers = candidates.size() - 1;
    // Too few peers of its own (a leaf of a star, the end of a chain): the nodes it reaches over the
    // mesh's routes make up the rest, smallest ids first, and the members reach each other the same
    // way (replication/reach.hpp). A node with enough peers chooses among them alone, as before.
    size_t routed = 0;
    if (candidates.size() < factor)
        for (uint64_t id : replication::reachable_over_routes(mesh)) {
            if (candidates.size() >= factor) break;
            if (std::ranges::find(candidates, id) != candidates.end()) continue;
            candidates.push_back(id);
            ++routed;
        }
    std::sort(candidates.begin(), candidates.end());
    if (candidates.size() < factor) {
        const size_t all = mesh.peers()->peers->size();
        const size_t unproven = all - std::min(all, peers);
        const std::string unproven_text =
            unproven == 0 ? std::string()
                          : fmt::format(
                                " (and {} whose id is not proven: sessions this node only answered, with no "
                                "signed announcement bound to them)",
                                unproven);
        return std::unexpected(RedexError::channel(fmt::format(
            "replication: placement standard for '{}' needs {} members, but this node has {} connected peer{}{}{} "
            "({} member{} in all): connect more nodes before opening it, or lower replication_factor",
            name, factor, peers, peers == 1 ? "" : "s", unproven_text,
            routed == 0 ? std::string() : fmt::format(" and reaches {} more over the mesh's routes", routed),
            candidates.size(), candidates.size() == 1 ? "" : "s")));
    }
    // The nodes it knew: what it sees now and what it saw since replication was enabled. A write that
    // failed leaves them counted in memory (and tried again at the next change or sample).
    (void)wiring.known->learn(seen_in_mesh(mesh));
    auto known = wiring.known->snapshot();
    if (!known)
        return std::unexpected(RedexError::channel(fmt::format(
            "replication: placement standard for '{}' counts the nodes this node knew in the mesh, and they cannot "
            "be read: {}",
            name, known.error().to_string())));
    Placed placed{candidates, candidates};
    placed.members.resize(factor);
    placed.known = std::move(known->ids);
    placed.known_lost = known->lost;
    return placed;
}

ReplicationPlacement placement_among(const std::vector<uint64_t>& members, uint64_t self) {
    if (members.empty()) return ReplicationPlacement::Unplaced;
    return std::find(members.begin(), members.end(), self) != members.end() ? ReplicationPlacement::Member
                                                                            : ReplicationPlacement::Outside;
}

// What a channel's runtime is (re)started from: weak, as the runtime keeps it to start its successor.
struct RuntimeContext {
    std::weak_ptr<ReplicationWiring> wiring;
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;
    zere::channel::ChannelName name;
    ReplicationConfig config;
    std::weak_ptr<RedexFile> file;
};

// Starts the channel's runtime on `placed` and registers it in place of the one registered. A runtime
// that takes up another proposal (`replacing`) is replaced only while it is still the registered one.
void start_registered(const RuntimeContext& ctx, Placed placed, const void* replacing) {
    auto wiring = ctx.wiring.lock();
    auto file = ctx.file.lock();
    if (!wiring || !file || file->is_closed()) return;
    const ReplicationChannelId id = replication_channel_id(ctx.name);
    // Only the runtime registered takes up a proposal, once: a successor starts only after it.
    if (replacing) {
        auto found = wiring->runtimes->get(id);
        if (!found || (*found)->state.get() != replacing) return;
    }

    ReplicationStart start{.name = ctx.name};
    start.channel_id = id;
    start.config = ctx.config;
    start.members = std::move(placed.members);
    start.view = placed.view;
    start.proposer = placed.proposer;
    start.proposal_agreed = placed.agreed;
    start.known = placed.known;
    start.known_lost = placed.known_lost;
    if (ctx.config.placement.kind == PlacementStrategy::Kind::Standard)
        start.take_up = [ctx, view = placed.view, known = placed.known, lost = placed.known_lost](
                            const void* runtime, std::vector<uint64_t> members, uint64_t proposer, bool agreed) {
            start_registered(ctx, Placed{std::move(members), view, proposer, agreed, known, lost}, runtime);
        };
    start.mesh = wiring->mesh;
    start.file = file;
    start.budget = std::make_shared<SyncBudget>(
        SyncBudget::from_fraction(ctx.config.replication_budget_fraction, ctx.clock->monotonic_ns()));
    start.metrics = wiring->metrics_for(ctx.name.to_string());
    start.runtime = ctx.runtime;
    auto [primary_tx, primary_rx] = rt::mpsc::channel<ReplicationQueueItem>(kPrimaryQueueCapacity);
    auto [responses_tx, responses_rx] = rt::mpsc::channel<ReplicationQueueItem>(kResponseQueueCapacity);
    start.primary_tx.emplace(std::move(primary_tx));
    start.primary_rx.emplace(std::move(primary_rx));
    start.responses_tx.emplace(std::move(responses_tx));
    start.responses_rx.emplace(std::move(responses_rx));

    auto starter = replication_runtime_starter().get();
    const ReplicationPlacement placement = placement_among(start.members, wiring->mesh->node_id());
    auto handle = std::make_shared<ReplicationRuntimeHandle>(starter ? starter->start(std::move(start))
                                                                     : start_inert_runtime(std::move(start)));
    handle->placement = placement;
    std::shared_ptr<ReplicationRuntimeHandle> replaced;

    wiring->runtimes->with_entry_locked(id, [&](std::shared_ptr<ReplicationRuntimeHandle>* found, auto& insert) {
        if (found)
            replaced = std::exchange(*found, handle);
        else
            insert(handle);
    });
    if (replaced) replaced->offer_stop();
}

}  // namespace

Redex::Redex(std::optional<std::filesystem::path> dir, RedexOptions options)
    : persistent_dir_(std::move(dir)),
      runtime_(options.runtime ? std::move(options.runtime) : redex_runtime()),
      clock_(options.clock ? std::move(options.clock) : rt::system_node_clock()) {}

std::shared_ptr<Redex> Redex::create(RedexOptions options) {
    return std::shared_ptr<Redex>(new Redex(std::nullopt, std::move(options)));
}

std::shared_ptr<Redex> Redex::with_persistent_dir(std::filesystem::path dir, RedexOptions options) {
    return std::shared_ptr<Redex>(new Redex(std::move(dir), std::move(options)));
}

Result<std::shared_ptr<RedexFile>, RedexError> Redex::open_file(const zere::channel::ChannelName& name,
                                                                RedexFileConfig config) {
    // Replication pre-checks come before any lookup, so they also apply to names already open.
    const std::optional<ReplicationConfig> replication = config.replication;
    if (replication) {
        if (auto err = replication->validate())
            return std::unexpected(
                RedexError::channel(fmt::format("replication config invalid: {}", err->to_string())));
        std::shared_lock lock(replication_lock_);
        if (!wiring_)
            return std::unexpected(
                RedexError::channel("RedexFileConfig::replication requires Redex::enable_replication(mesh)"));
    }

    const std::string& key = name.to_string();
    if (auto existing = files_.with(key, [&](const std::shared_ptr<RedexFile>& f) { return checked(f, replication); }))
        return std::move(*existing);

    // The members are chosen before the file is made: a placement that cannot be met leaves nothing.
    Placed members;
    if (replication) {
        auto wiring = replication_wiring();
        if (!wiring)
            return std::unexpected(
                RedexError::channel("RedexFileConfig::replication requires Redex::enable_replication(mesh)"));
        std::optional<std::filesystem::path> channel_dir;
        if (config.persistent && persistent_dir_)
            if (auto dir = disk::channel_dir(*persistent_dir_, key)) channel_dir = std::move(*dir);
        auto chosen = members_for(*replication, key, *wiring, channel_dir);
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        members = std::move(*chosen);
    }

    // Looked up again and made under the shard's write lock: one object and one recovery per name.
    bool created = false;
    OpenResult opened =
        files_.with_entry_locked(key, [&](std::shared_ptr<RedexFile>* found, auto& insert) -> OpenResult {
            if (found) return checked(*found, replication);
            FileContext ctx{runtime_, clock_};
            std::shared_ptr<RedexFile> file;
            if (config.persistent) {
                if (!persistent_dir_)
                    return std::unexpected(
                        RedexError::channel("config.persistent=true needs a manager with a persistent directory"));
                auto f = RedexFile::open_persistent(*persistent_dir_, key, std::move(config), std::move(ctx));
                if (!f) return std::unexpected(std::move(f.error()));
                file = std::move(*f);
            } else {
                file = RedexFile::create_in_memory(key, std::move(config), std::move(ctx));
            }
            insert(file);
            created = true;
            return file;
        });
    if (!opened || !created || !replication) return opened;
    // Registration follows the insertion, outside the file map's lock. A concurrent reopen already
    // sees the file's stored replication config, so its check never depends on this step.
    register_runtime(name, *replication, *opened, std::move(members));
    return opened;
}

Result<std::shared_ptr<RedexFile>, RedexError> Redex::open_existing(const zere::channel::ChannelName& name,
                                                                    RedexFileConfig config) {
    const std::string& key = name.to_string();
    if (auto existing = files_.get(key)) return std::move(*existing);
    if (!persistent_dir_) return std::shared_ptr<RedexFile>();
    auto dir = disk::channel_dir(*persistent_dir_, key);
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::error_code ec;
    // The channel's directory itself, never a link to one elsewhere.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(*dir, ec))) return std::shared_ptr<RedexFile>();
    return open_file(name, std::move(config));
}

bool Redex::release(const zere::channel::ChannelName& name) {
    // Closed under the shard's lock, so the channel's writer lock is free before a concurrent open of
    // the same name can recover the file again.
    auto dropped = files_.erase_if_match(name.to_string(), [](const std::shared_ptr<RedexFile>& f) {
        if (f.use_count() != 1 || f->config().replication) return false;
        (void)f->close();
        return true;
    });
    return dropped.has_value();
}

bool Redex::forget_closed(const RedexFile& file) {
    auto dropped = files_.erase_if_match(file.name(), [&](const std::shared_ptr<RedexFile>& f) {
        return f.get() == &file && f->is_closed() && !f->config().replication;
    });
    return dropped.has_value();
}

size_t Redex::open_file_count() const { return files_.size(); }

void Redex::register_runtime(const zere::channel::ChannelName& name, const ReplicationConfig& config,
                             std::shared_ptr<RedexFile> file, Placed placed) {
    std::shared_ptr<ReplicationWiring> wiring = replication_wiring();
    if (!wiring) QEL_BUG("redex: replication wiring vanished after the pre-check");
    start_registered(RuntimeContext{wiring, runtime_, clock_, name, config, file}, std::move(placed), nullptr);
}

Redex::~Redex() {
    if (known_sampler_) known_sampler_->abort();
}

void Redex::enable_replication(std::shared_ptr<zere::node::ZereNode> mesh) {
    replication::install_replication_engine();
    std::unique_lock lock(replication_lock_);
    if (wiring_ || !mesh) return;
    auto wiring = std::make_shared<ReplicationWiring>();
    wiring->runtimes = std::make_shared<RuntimeRegistry>();
    wiring->metrics = std::make_shared<MetricsRegistry>();
    wiring->router = std::make_shared<ReplicationRouter>(wiring->runtimes, mesh);
    // The handler installed before (another manager's router) is released here.
    (void)mesh->dispatch()->replication_handler_slot->install(wiring->router);
    // The nodes known before are read back (a node that forgot its peers still counts them), and
    // what the mesh holds now is added. The lists agreed under the folder vouch for ids of the older
    // form and say whether a missing file was lost (replication/known_nodes.hpp).
    if (persistent_dir_) {
        (void)disk::create_dirs(*persistent_dir_);
        wiring->known =
            replication::KnownNodes::open(*persistent_dir_ / replication::kKnownNodesFile,
                                          replication::agreed_lists_under(*persistent_dir_), mesh->node_id());
    } else {
        wiring->known = std::make_shared<replication::KnownNodes>(mesh->node_id());
    }
    (void)wiring->known->learn(seen_in_mesh(*mesh));
    wiring->mesh = std::move(mesh);
    known_sampler_ = rt::spawn(runtime_, sample_known_nodes(wiring, runtime_));
    wiring_ = std::move(wiring);
}

std::optional<ReplicationPlacement> Redex::replication_placement(const zere::channel::ChannelName& name) const {
    auto wiring = replication_wiring();
    if (!wiring) return std::nullopt;
    auto h = wiring->runtimes->get(replication_channel_id(name));
    if (!h) return std::nullopt;
    return (*h)->placement;
}

std::shared_ptr<ReplicationWiring> Redex::replication_wiring() const {
    std::shared_lock lock(replication_lock_);
    return wiring_;
}

namespace {
// The gravity layer alone in the greedy slot.
class BareGravity final : public GreedyInstallation {
public:
    explicit BareGravity(std::shared_ptr<GreedyRuntime> g) : g_(std::move(g)) {}
    std::shared_ptr<GreedyRuntime> gravity_runtime() const override { return g_; }
    uint64_t cached_channel_count() const override { return 0; }
    std::string prometheus_text() const override { return {}; }

private:
    std::shared_ptr<GreedyRuntime> g_;
};
}  // namespace

bool Redex::install_greedy_if_absent(const std::function<std::shared_ptr<GreedyInstallation>()>& build) {
    std::unique_lock lock(greedy_lock_);
    if (greedy_) return false;
    greedy_ = build();
    return true;
}

std::shared_ptr<GreedyInstallation> Redex::take_greedy() {
    std::unique_lock lock(greedy_lock_);
    return std::exchange(greedy_, nullptr);
}

std::shared_ptr<GreedyInstallation> Redex::greedy_installation() const {
    std::shared_lock lock(greedy_lock_);
    return greedy_;
}

uint64_t Redex::greedy_cached_channel_count() const {
    auto installed = greedy_installation();
    return installed ? installed->cached_channel_count() : 0;
}

std::string Redex::greedy_prometheus_text() const {
    auto installed = greedy_installation();
    return installed ? installed->prometheus_text() : std::string();
}

void Redex::install_greedy_runtime(std::shared_ptr<GreedyRuntime> greedy) {
    std::shared_ptr<GreedyInstallation> previous;
    {
        std::unique_lock lock(greedy_lock_);
        previous = std::exchange(greedy_, greedy ? std::make_shared<BareGravity>(std::move(greedy)) : nullptr);
    }
}

std::shared_ptr<GreedyRuntime> Redex::greedy_runtime() const {
    auto installed = greedy_installation();
    return installed ? installed->gravity_runtime() : nullptr;
}

Result<void, GravityConfigError> Redex::enable_gravity_for_greedy(std::shared_ptr<HeatSink> sink, GravityConfig config,
                                                                  uint64_t tick_interval_ms) {
    if (auto err = validate_gravity_config(config)) return std::unexpected(*err);
    auto greedy = greedy_runtime();
    if (!greedy) return std::unexpected(GravityConfigError{GravityConfigError::Kind::GreedyMissing, 0});
    if (!sink) QEL_BUG("redex: gravity enabled without a heat sink");

    auto state = std::make_shared<GravityState>(config, std::move(sink), clock_);
    std::shared_ptr<GravityState> previous;
    {
        std::unique_lock lock(greedy->gravity_lock);
        previous = std::exchange(greedy->gravity, state);
    }
    previous.reset();  // its table goes with it
    auto task = rt::spawn(runtime_, gravity_task(greedy, clock_, gravity_tick_interval(tick_interval_ms)));
    std::optional<rt::JoinHandle<void>> old;
    {
        std::lock_guard lock(greedy->task_lock);
        old = std::exchange(greedy->gravity_task, std::move(task));
    }
    if (old) old->abort();
    if (greedy->on_gravity_change) greedy->on_gravity_change(state);
    return {};
}

void Redex::disable_gravity_for_greedy() {
    auto greedy = greedy_runtime();
    if (!greedy) return;
    std::optional<rt::JoinHandle<void>> task;
    {
        std::lock_guard lock(greedy->task_lock);
        task = std::exchange(greedy->gravity_task, std::nullopt);
    }
    if (task) task->abort();
    std::shared_ptr<GravityState> state;
    {
        std::unique_lock lock(greedy->gravity_lock);
        state = std::exchange(greedy->gravity, nullptr);
    }
    if (greedy->on_gravity_change) greedy->on_gravity_change(nullptr);
}

uint64_t Redex::replication_runtime_count() const {
    auto wiring = replication_wiring();
    return wiring ? wiring->runtimes->size() : 0;
}

std::string Redex::replication_prometheus_text() const {
    auto wiring = replication_wiring();
    if (!wiring) return {};
    std::vector<MetricsRow> rows;
    wiring->metrics->for_each([&](const std::string& label, const std::shared_ptr<ReplicationMetrics>& m) {
        rows.push_back(MetricsRow::read(label, *m));
    });
    return render_replication_metrics(std::move(rows));
}

}  // namespace qel::redex
