#include "dataforts/greedy/runtime.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "redex/file.hpp"
#include "redex/gravity.hpp"
#include "redex/manager.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::dataforts::greedy {

using zere::capability::Tag;
using zere::capability::TagAxis;

namespace {

const std::shared_ptr<const CapabilityRecord>& empty_record() {
    static const auto kEmpty = std::make_shared<const CapabilityRecord>();
    return kEmpty;
}

bool has_axis_key(const std::vector<Tag>& tags, TagAxis axis, std::string_view key) {
    for (const Tag& t : tags)
        if (t.kind() == Tag::Kind::AxisKey && t.axis() == axis && t.key() == key) return true;
    return false;
}

bool has_reserved(const std::vector<Tag>& tags, std::string_view prefix, std::string_view rest) {
    for (const Tag& t : tags)
        if (t.kind() == Tag::Kind::Reserved && t.prefix() == prefix && t.rest() == rest) return true;
    return false;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Scope levels: node 0, zone 1, region 2, zere 3.
std::optional<uint8_t> scope_level(std::string_view v) {
    static constexpr std::string_view kLevels[] = {"node", "zone", "region", "zere"};
    for (uint8_t i = 0; i < 4; ++i)
        if (ascii_iequals(v, kLevels[i])) return i;
    return std::nullopt;
}

// The value of the last valid "dataforts.<key>" scope tag; "zere" when there is none.
uint8_t scope_of(const std::vector<Tag>& tags, std::string_view key) {
    uint8_t level = 3;
    for (const Tag& t : tags) {
        if (t.kind() != Tag::Kind::AxisKeyValue || t.axis() != TagAxis::Dataforts || t.key() != key) continue;
        if (auto l = scope_level(t.value())) level = *l;
    }
    return level;
}

std::optional<uint8_t> parse_proximity(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    unsigned n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 255) return std::nullopt;
    }
    return static_cast<uint8_t>(n);
}

}  // namespace

std::string cache_channel_name(uint16_t key) { return fmt::format("dataforts/greedy/{:04x}", key); }

std::optional<uint64_t> parse_colocation_target(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (v > (UINT64_MAX >> 4)) return std::nullopt;
        v = (v << 4) | d;
    }
    return v;
}

uint8_t local_proximity(const std::vector<Tag>& tags) {
    uint8_t p = 0;
    for (const Tag& t : tags) {
        if (t.kind() != Tag::Kind::AxisKeyValue || t.axis() != TagAxis::Dataforts || t.key() != "greedy.proximity")
            continue;
        if (auto v = parse_proximity(t.value())) p = *v;
    }
    return p;
}

std::optional<PullReason> blob_pull_verdict(const CapabilityRecord& local, const CapabilityRecord& origin) {
    if (local.tags.empty() || !has_axis_key(local.tags, TagAxis::Dataforts, "blob.storage"))
        return PullReason::NoStorage;
    if (!has_axis_key(local.tags, TagAxis::Dataforts, "greedy.enabled")) return PullReason::GreedyDisabled;
    if (local_proximity(local.tags) == 0) return PullReason::ProximityZero;
    if (has_reserved(local.tags, "dataforts:", "blob-storage-unhealthy")) return PullReason::Unhealthy;
    const uint8_t s = scope_of(local.tags, "greedy.scope");
    if (s == 3 || s == 0) return std::nullopt;
    const uint8_t d = scope_of(origin.tags, "greedy.scope");
    const uint8_t g = scope_of(origin.tags, "gravity.scope");
    if (s == 1 && d == 0 && g == 0) return PullReason::ScopeMismatch;
    if (s == 2 && d <= 1 && g <= 1) return PullReason::ScopeMismatch;
    return std::nullopt;
}

// ---- the runtime ----------------------------------------------------------------------------------

std::shared_ptr<GreedyRuntime> GreedyRuntime::create(GreedyConfig config, WorkloadClasses classes,
                                                     GreedyRuntimeDeps deps) {
    return std::shared_ptr<GreedyRuntime>(new GreedyRuntime(std::move(config), std::move(classes), std::move(deps)));
}

GreedyRuntime::GreedyRuntime(GreedyConfig config, WorkloadClasses classes, GreedyRuntimeDeps deps)
    : config_(std::move(config)),
      classes_(std::move(classes)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : rt::system_node_clock()),
      admission_(config_.inflight_permits()),
      index_(config_.total_cap_bytes),
      budget_(IoBudget::full(config_.budget_rate(), clock_->monotonic_ns())),
      local_record_(empty_record()),
      gravity_(std::make_shared<redex::GreedyRuntime>()) {}

void GreedyRuntime::set_prefetch_adapter(std::shared_ptr<BlobAdapter> adapter) {
    std::unique_lock g(prefetch_mu_);
    prefetch_ = std::move(adapter);
}

std::shared_ptr<BlobAdapter> GreedyRuntime::prefetch_adapter() const {
    std::shared_lock g(prefetch_mu_);
    return prefetch_;
}

void GreedyRuntime::set_local_record(std::shared_ptr<const CapabilityRecord> record) {
    local_record_.store(record ? std::move(record) : empty_record(), std::memory_order_release);
}

std::shared_ptr<const CapabilityRecord> GreedyRuntime::local_record() const {
    return local_record_.load(std::memory_order_acquire);
}

void GreedyRuntime::set_blob_registry(std::shared_ptr<GravityBlobRegistry> registry, size_t window_capacity) {
    windows_.set_capacity(window_capacity);
    std::unique_lock g(registry_mu_);
    registry_ = std::move(registry);
}

std::shared_ptr<GravityBlobRegistry> GreedyRuntime::blob_registry() const {
    std::shared_lock g(registry_mu_);
    return registry_;
}

uint64_t GreedyRuntime::cached_channel_count() const {
    std::lock_guard g(index_mu_);
    return index_.size();
}

IoBudget GreedyRuntime::budget() const {
    std::lock_guard g(budget_mu_);
    return budget_;
}

uint64_t GreedyRuntime::wall_ms() const { return clock_->wall_ns() / 1'000'000; }

void GreedyRuntime::observe_event(uint16_t channel_key, uint64_t origin,
                                  std::shared_ptr<const CapabilityRecord> origin_record, Bytes payload) {
    auto permit = admission_.try_acquire(1);
    if (!permit) {
        metrics_.dropped_overloaded();
        return;
    }
    rt::spawn(deps_.runtime,
              run_event(PendingGuard(shared_from_this()), std::move(*permit), cache_channel_name(channel_key), origin,
                        origin_record ? std::move(origin_record) : empty_record(), std::move(payload)))
        .detach();
}

rt::Task<void> GreedyRuntime::run_event(PendingGuard pending, rt::SemaphorePermit permit, std::string channel,
                                        uint64_t origin, std::shared_ptr<const CapabilityRecord> origin_record,
                                        Bytes payload) {
    auto task = pending.self->process(std::move(channel), origin, std::move(origin_record), std::move(payload));
    co_await std::move(task);
    // The permit goes back with the frame, however the task ends.
    (void)permit;
}

rt::Task<void> GreedyRuntime::run_prefetch(PendingGuard pending, std::shared_ptr<BlobAdapter> adapter, BlobRef ref) {
    auto task = adapter->prefetch(std::move(ref));
    auto r = co_await std::move(task);
    pending.self->metrics_.prefetch(r ? PrefetchOutcome::Ok : PrefetchOutcome::Err);
}

void GreedyRuntime::add_heat(uint64_t origin, uint64_t) {
    auto state = gravity_->gravity_state();
    if (!state) return;
    if (origin == 0) {
        metrics_.heat_unattributed();
        return;
    }
    // The heat table decays on the gravity state's own clock.
    const uint64_t now = state->clock->monotonic_ns();
    std::lock_guard g(state->table_mutex);
    // Origins are chosen by peers: the table keeps at most kMaxHeatOrigins of them (and so at most
    // kMaxHeatBytes), the oldest going first to make room for a new one.
    if (!state->table.contains(origin)) {
        while (state->table.size() >= kMaxHeatOrigins && !heat_order_.empty()) {
            const uint64_t oldest = heat_order_.front();
            heat_order_.pop_front();
            if (state->table.erase(oldest) > 0) heat_evicted_.fetch_add(1, std::memory_order_relaxed);
        }
        heat_order_.push_back(origin);
        // Keys the decay pass removed meanwhile are dropped from the order list once it runs long.
        if (heat_order_.size() > 2 * kMaxHeatOrigins) {
            std::erase_if(heat_order_, [&](uint64_t k) { return !state->table.contains(k); });
            std::vector<uint64_t> seen;
            std::erase_if(heat_order_, [&](uint64_t k) {
                if (std::find(seen.begin(), seen.end(), k) != seen.end()) return true;
                seen.push_back(k);
                return false;
            });
        }
    }
    redex::add_heat(*state, origin, 1.0, now);
}

size_t GreedyRuntime::heat_origins() const {
    auto state = gravity_->gravity_state();
    if (!state) return 0;
    std::lock_guard g(state->table_mutex);
    return state->table.size();
}

void GreedyRuntime::drop_evicted_files(const std::vector<EvictedChannel>& evicted) {
    auto redex = deps_.redex.lock();
    if (!redex) return;
    // Under the index lock: a channel admitted again meanwhile keeps its file.
    std::lock_guard g(index_mu_);
    for (const auto& e : evicted) {
        if (index_.file_of(e.channel)) continue;
        auto name = zere::channel::ChannelName::make(e.channel);
        if (!name) continue;
        // The manager is the storage of an in-memory file: an evicted one leaves it, bytes and all.
        // Held elsewhere for a moment (an append in flight), its entries go at least.
        if (redex->release(*name)) continue;
        if (auto file = redex->open_existing(*name, {}); file && *file) (void)(*file)->compact_to((*file)->len());
        (void)redex->release(*name);
    }
}

std::optional<AdmitReason> GreedyRuntime::judge(const CapabilityRecord& local, const CapabilityRecord& rec,
                                                uint64_t len, uint64_t now_ns) {
    // Colocation target.
    bool colocated = false;
    const auto strict = rec.metadata.find("colocate-with-strict");
    if (strict != rec.metadata.end()) {
        if (auto target = parse_colocation_target(strict->second); target && *target != 0) {
            std::lock_guard g(index_mu_);
            colocated = index_.holds_origin(*target);
        }
    }
    // Scope.
    if (!config_.scopes.empty()) {
        bool ok = false;
        for (const Tag& t : rec.tags) {
            if (t.kind() != Tag::Kind::Reserved || t.prefix() != "scope:") continue;
            for (const auto& s : config_.scopes)
                if (t.rest() == s) ok = true;
            if (ok) break;
        }
        if (!ok) return AdmitReason::Scope;
    }
    // Intent.
    const auto class_holds = [&](const std::vector<ClassPredicate>& preds) {
        for (const auto& p : preds)
            if (!p.holds_for(local.tags)) return false;
        return true;
    };
    switch (config_.intent_match) {
        case IntentMatch::Disabled: break;
        case IntentMatch::AnyOfLocalCapabilities: {
            bool ok = classes_.empty();
            for (const auto& [name, preds] : classes_) {
                if (class_holds(preds)) {
                    ok = true;
                    break;
                }
            }
            if (!ok) return AdmitReason::Intent;
            break;
        }
        case IntentMatch::Strict: {
            const auto intent = rec.metadata.find("intent");
            if (intent != rec.metadata.end()) {
                const auto cls = classes_.find(intent->second);
                if (cls != classes_.end() && !class_holds(cls->second)) return AdmitReason::Intent;
            }
            break;
        }
    }
    // Colocation.
    if (config_.colocation_policy != ColocationPolicy::Ignore && !rec.metadata.empty()) {
        if (strict != rec.metadata.end() && !colocated) return AdmitReason::Colocation;
        if (config_.colocation_policy == ColocationPolicy::StrictRequired && rec.metadata.contains("colocate-with") &&
            !colocated)
            return AdmitReason::Colocation;
    }
    // Bandwidth.
    if (len != 0) {
        std::lock_guard g(budget_mu_);
        const bool ok = budget_.take(len, now_ns);
        metrics_.set_io_budget_used(budget_.used_since_refill);
        if (!ok) return AdmitReason::Bandwidth;
    }
    return std::nullopt;
}

void GreedyRuntime::note_blob(const std::string& channel, const BlobRef& ref) {
    auto registry = blob_registry();
    if (!registry) return;
    windows_.note(*registry, channel, ref, wall_ms());
}

void GreedyRuntime::release_evicted(const std::vector<EvictedChannel>& evicted) {
    if (evicted.empty()) return;
    if (auto state = gravity_->gravity_state()) {
        std::lock_guard g(state->table_mutex);
        for (const auto& e : evicted) {
            if (e.holder == 0) continue;
            auto it = state->table.find(e.holder);
            if (it == state->table.end()) continue;
            // A heat tag already published is cleared by the next tick, which then drops the entry;
            // one never published goes at once.
            if (it->second.last_published && *it->second.last_published > 0)
                it->second.heat = 0;
            else
                state->table.erase(it);
        }
    }
    std::vector<std::string> channels;
    channels.reserve(evicted.size());
    for (const auto& e : evicted) channels.push_back(e.channel);
    auto registry = blob_registry();
    windows_.release(registry.get(), channels, wall_ms());
}

rt::Task<void> GreedyRuntime::process(std::string channel, uint64_t origin,
                                      std::shared_ptr<const CapabilityRecord> origin_record, Bytes payload) {
    // 1. The instant and the local record.
    const uint64_t now = clock_->monotonic_ns();
    std::shared_ptr<const CapabilityRecord> local = deps_.local_record ? deps_.local_record() : local_record();
    if (!local) local = empty_record();
    if (!origin_record) origin_record = empty_record();

    // 2-6. Colocation target, scope, intent, colocation, bandwidth.
    const uint64_t len = payload.size();
    if (auto reason = judge(*local, *origin_record, len, now)) {
        metrics_.admit_rejected(*reason);
        co_return;
    }
    // Only an admitted event heats its origin: a refused one adds nothing a peer could fill.
    add_heat(origin, now);

    // 7. The cache entry.
    std::shared_ptr<redex::RedexFile> file;
    bool admitted = false;
    uint64_t tick = 0;
    {
        std::lock_guard g(index_mu_);
        file = index_.file_of(channel);
    }
    if (!file) {
        auto redex = deps_.redex.lock();
        if (!redex) co_return;
        auto name = zere::channel::ChannelName::make(channel);
        if (!name) co_return;
        redex::RedexFileConfig fc;
        fc.persistent = false;
        fc.retention_max_bytes = config_.per_channel_cap_bytes;
        auto opened = redex->open_file(*name, fc);
        if (!opened) co_return;
        std::lock_guard g(index_mu_);
        auto [use, inserted] = index_.admit(channel, std::move(*opened), origin, now);
        file = std::move(use);
        admitted = inserted;
        if (inserted) tick = index_.tick_of(channel).value_or(0);
    }

    // 8. Append. An admission whose append failed is taken back.
    auto appended = file->append(payload.span());
    if (!appended) {
        if (admitted) {
            bool withdrawn;
            {
                std::lock_guard g(index_mu_);
                withdrawn = index_.withdraw(channel, tick);
            }
            if (withdrawn) metrics_.channel(channel)->bytes_resident.store(0, std::memory_order_relaxed);
        }
        co_return;
    }

    // 9. Accounting and eviction.
    AccountOutcome outcome;
    {
        std::lock_guard g(index_mu_);
        outcome = index_.account(channel, len);
    }
    // 10. The resident-bytes gauge.
    metrics_.channel(channel)->bytes_resident.store(outcome.bytes.value_or(0), std::memory_order_relaxed);

    // 11. Blob pull.
    if (payload.size() > 3) {
        auto decoded = BlobRef::from_bytes(payload.span());
        if (decoded && *decoded) {
            const BlobRef& ref = **decoded;
            if (auto reason = blob_pull_verdict(*local, *origin_record)) {
                metrics_.pull_rejected(*reason);
            } else {
                metrics_.pull_admitted();
                if (auto adapter = prefetch_adapter()) {
                    rt::spawn(deps_.runtime, run_prefetch(PendingGuard(shared_from_this()), std::move(adapter), ref))
                        .detach();
                }
            }
            note_blob(channel, ref);
        }
    }

    // 12. The chain announcement of a newly admitted channel.
    if (admitted && deps_.chains) {
        auto task = deps_.chains->announce_chain(origin, 0);
        (void)co_await std::move(task);
    }

    // 13. Evictions.
    if (!outcome.evicted.empty()) {
        release_evicted(outcome.evicted);
        drop_evicted_files(outcome.evicted);
        for (const auto& e : outcome.evicted) {
            auto counters = metrics_.channel(e.channel);
            counters->evictions.fetch_add(1, std::memory_order_relaxed);
            counters->bytes_resident.store(0, std::memory_order_relaxed);
            if (e.holder != 0 && deps_.chains) {
                auto task = deps_.chains->retract_chain(e.holder);
                (void)co_await std::move(task);
            }
        }
    }
}

}  // namespace qel::dataforts::greedy
