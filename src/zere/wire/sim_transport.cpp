#include "zere/wire/sim_transport.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/siphash.hpp"
#include "runtime/sync.hpp"

namespace qel::zere {

using platform::OsResult;

namespace {

// A change that can let the network settle (a reader waits again or leaves, a delayed datagram
// arrives, an endpoint leaves): what a thread in wait_settled sleeps on.
struct SimActivity {
    std::mutex mu;
    std::condition_variable changed;
    uint64_t generation = 0;
    void bump() {
        {
            std::lock_guard lock(mu);
            ++generation;
        }
        changed.notify_all();
    }
};

// Where the reader of an endpoint is (see the header's "Settling").
enum class SimReader : uint8_t { None, Waiting, Away };

// What waits at one endpoint, shared by the endpoint and the network (which delivers into it).
struct SimInbox {
    std::mutex mu;
    std::deque<Datagram> queue;  // data only: storage of its own is made at the receive
    bool closed = false;
    uint64_t oversized = 0;
    rt::Notify arrived;
    // The reader's whereabouts: how many waits are parked, whether a reader is away, and when it last
    // read or waited (real time).
    size_t parked = 0;
    SimReader reader = SimReader::None;
    std::chrono::steady_clock::time_point last_seen{};
    std::shared_ptr<SimActivity> activity;

    // The reader read (or returned from a wait to read): it is away until it waits again.
    void read_locked() {
        last_seen = std::chrono::steady_clock::now();
        if (parked == 0) reader = SimReader::Away;
    }
};

struct SimLink {
    std::mt19937_64 rng;
    std::optional<SimLinkProfile> profile;
};

struct SimInFlight {
    std::string to;
    std::string from_key;
    Datagram datagram;
};

std::string sim_key_of(const SocketAddr& a) { return a.to_string(); }

}  // namespace

struct SimNetwork::State : std::enable_shared_from_this<SimNetwork::State> {
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;
    SimNetworkSettings settings;

    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<SimInbox>> endpoints;
    std::map<std::pair<std::string, std::string>, SimLink> links;
    std::set<std::pair<std::string, std::string>> cuts;  // both directions stored
    // (due, send order) -> datagram: what is delayed, arriving in this order.
    std::map<std::pair<uint64_t, uint64_t>, SimInFlight> in_flight;
    std::set<uint64_t> timers;  // due instants a delivery task sleeps until
    std::map<std::string, uint16_t> next_port;
    uint64_t sequence = 0;
    SimNetworkStats stats;
    std::shared_ptr<SimActivity> activity = std::make_shared<SimActivity>();

    SimLink& link(const std::string& from, const std::string& to) {
        auto it = links.find({from, to});
        if (it != links.end()) return it->second;
        // The link's own stream: the seed and both ends, so no other link's traffic shifts it.
        const uint64_t seed = siphash13(from + ">" + to, settings.seed, 0);
        return links.emplace(std::pair{from, to}, SimLink{std::mt19937_64(seed), std::nullopt}).first->second;
    }

    // Puts one datagram in its destination's inbox now (caller holds `mu`), or counts why it could not.
    void deliver_locked(const std::string& from, const std::string& to, Datagram d) {
        if (cuts.contains({from, to})) {
            ++stats.partitioned;
            return;
        }
        auto it = endpoints.find(to);
        if (it == endpoints.end()) {
            ++stats.unroutable;
            return;
        }
        SimInbox& box = *it->second;
        {
            std::lock_guard lock(box.mu);
            if (box.closed) {
                ++stats.unroutable;
                return;
            }
            if (box.queue.size() >= settings.inbox_capacity) {
                ++stats.inbox_dropped;
                return;
            }
            box.queue.push_back(std::move(d));
        }
        ++stats.delivered;
        box.arrived.notify_one();
        activity->bump();
    }

    // Delivers everything due by now, in (due, send order).
    void deliver_due() {
        std::lock_guard lock(mu);
        const uint64_t now = clock->monotonic_ns();
        while (!in_flight.empty() && in_flight.begin()->first.first <= now) {
            auto node = in_flight.extract(in_flight.begin());
            SimInFlight& f = node.mapped();
            deliver_locked(f.from_key, f.to, std::move(f.datagram));
        }
    }

    static rt::Task<void> timer_task(std::shared_ptr<State> st, uint64_t due) {
        co_await st->clock->sleep_until(due);
        {
            std::lock_guard lock(st->mu);
            st->timers.erase(due);
        }
        st->deliver_due();
        st->activity->bump();
    }

    // What keeps the network from being settled now, empty when nothing does (caller holds `mu`). A
    // reader away for longer than kReaderGoneAfter is taken as gone here.
    std::string unsettled_locked() {
        std::string why;
        const uint64_t now = clock->monotonic_ns();
        size_t due = 0;
        for (auto it = in_flight.begin(); it != in_flight.end() && it->first.first <= now; ++it) ++due;
        if (due > 0) why += fmt::format(" {} delayed datagram(s) due but not delivered;", due);
        const auto real_now = std::chrono::steady_clock::now();
        for (const auto& [key, box] : endpoints) {
            std::lock_guard lock(box->mu);
            if (box->closed || box->reader == SimReader::None) continue;
            if (box->reader == SimReader::Waiting) {
                if (!box->queue.empty())
                    why +=
                        fmt::format(" {}: {} datagram(s) waiting, its reader not woken yet;", key, box->queue.size());
                continue;
            }
            if (real_now - box->last_seen >= SimNetwork::kReaderGoneAfter) {
                box->reader = SimReader::None;
                continue;
            }
            why += fmt::format(" {}: its reader is handling what it took ({} more waiting);", key, box->queue.size());
        }
        return why;
    }

    // One copy of a datagram on its way (caller holds `mu`). A delivery time no timer waits for yet is
    // added to `timers_to_start`: the caller starts those once it has let go of `mu`, since a task
    // spawned from a worker can run at once on the spawning thread, and a timer already due would then
    // take `mu` on a thread that holds it.
    void schedule_locked(const std::string& from, const std::string& to, const Datagram& d, SimLink& l,
                         const SimLinkProfile& p, std::vector<uint64_t>& timers_to_start) {
        uint64_t delay = static_cast<uint64_t>(std::max<int64_t>(0, p.delay.count()));
        if (p.jitter.count() > 0)
            delay += std::uniform_int_distribution<uint64_t>(0, static_cast<uint64_t>(p.jitter.count()))(l.rng);
        if (p.reorder > 0 && std::uniform_real_distribution<double>(0, 1)(l.rng) < p.reorder) {
            delay += static_cast<uint64_t>(std::max<int64_t>(0, p.reorder_delay.count()));
            ++stats.reordered;
        }
        if (delay == 0) {
            deliver_locked(from, to, d);
            return;
        }
        if (in_flight.size() >= settings.in_flight_capacity) {
            ++stats.in_flight_dropped;
            return;
        }
        const uint64_t due = rt::NodeClock::deadline_after(clock->monotonic_ns(), std::chrono::nanoseconds(delay));
        in_flight.emplace(std::pair{due, sequence++}, SimInFlight{to, from, d});
        if (timers.insert(due).second) timers_to_start.push_back(due);
    }

    void send(const SocketAddr& source, const Bytes& data, const SocketAddr& target) {
        std::vector<uint64_t> timers_to_start;
        send_locked(source, data, target, timers_to_start);
        for (uint64_t due : timers_to_start) rt::spawn(runtime, timer_task(shared_from_this(), due)).detach();
    }

    void send_locked(const SocketAddr& source, const Bytes& data, const SocketAddr& target,
                     std::vector<uint64_t>& timers_to_start) {
        const std::string from = sim_key_of(source);
        const std::string to = sim_key_of(target);
        std::lock_guard lock(mu);
        ++stats.sent;
        if (cuts.contains({from, to})) {
            ++stats.partitioned;
            return;
        }
        SimLink& l = link(from, to);
        const SimLinkProfile p = l.profile ? *l.profile : settings.link;
        std::uniform_real_distribution<double> chance(0, 1);
        // Every draw is made whatever the profile, so a link's k-th datagram always uses the same draws.
        const bool lost = chance(l.rng) < p.loss;
        const bool twice = chance(l.rng) < p.duplicate;
        if (lost) {
            ++stats.lost;
            return;
        }
        Datagram d;
        d.data = data;
        d.source = source;
        schedule_locked(from, to, d, l, p, timers_to_start);
        if (twice) {
            ++stats.duplicated;
            schedule_locked(from, to, d, l, p, timers_to_start);
        }
    }
};

namespace {

class SimTransport final : public Transport {
public:
    SimTransport(std::shared_ptr<SimNetwork::State> net, std::shared_ptr<SimInbox> inbox, SocketAddr local)
        : Transport(local), net_(std::move(net)), inbox_(std::move(inbox)) {}
    ~SimTransport() override {
        {
            std::lock_guard lock(net_->mu);
            net_->endpoints.erase(sim_key_of(local_addr()));
        }
        {
            std::lock_guard lock(inbox_->mu);
            inbox_->closed = true;
            inbox_->queue.clear();
        }
        inbox_->arrived.notify_all();
        inbox_->activity->bump();
    }

    OsResult<size_t> try_recv_batch(std::span<Datagram> out) override {
        const size_t want = std::min(out.size(), kRecvBatch);
        size_t n = 0;
        std::lock_guard lock(inbox_->mu);
        while (n < want && !inbox_->queue.empty()) {
            Datagram in = std::move(inbox_->queue.front());
            inbox_->queue.pop_front();
            const size_t len = in.data.size();
            if (len > kRecvRoom) {
                ++inbox_->oversized;
                continue;
            }
            // Storage of its own: the receive path may open a packet where it lies.
            auto block = std::make_shared_for_overwrite<uint8_t[]>(len == 0 ? 1 : len);
            if (len > 0) std::memcpy(block.get(), in.data.data(), len);
            Datagram& d = out[n++];
            d.source = in.source;
            d.writable = block.get();
            d.data = Bytes::share(std::move(block), d.writable, len);
        }
        if (n > 0)
            inbox_->read_locked();
        else if (inbox_->reader == SimReader::Away)
            inbox_->last_seen = std::chrono::steady_clock::now();
        return n;
    }

    rt::Task<OsResult<void>> wait_readable() override {
        // Only the inbox is used after a wait: the endpoint may be gone by then.
        std::shared_ptr<SimInbox> box = inbox_;
        for (;;) {
            auto notified = box->arrived.notified();
            {
                std::lock_guard lock(box->mu);
                if (!box->queue.empty()) {
                    box->read_locked();
                    co_return OsResult<void>{};
                }
                if (box->closed) co_return std::unexpected(platform::os_error(EBADF, "recv"));
                ++box->parked;
                box->reader = SimReader::Waiting;
                box->last_seen = std::chrono::steady_clock::now();
            }
            box->activity->bump();
            // Ends the park however the wait ends: woken, the reader is away (reading); cancelled (its
            // loop ended), it is gone unless another wait is parked.
            struct Parked {
                SimInbox& box;
                bool woken = false;
                ~Parked() {
                    {
                        std::lock_guard lock(box.mu);
                        --box.parked;
                        box.last_seen = std::chrono::steady_clock::now();
                        if (box.parked == 0) box.reader = woken ? SimReader::Away : SimReader::None;
                    }
                    box.activity->bump();
                }
            } parked{*box};
            co_await notified.wait();
            parked.woken = true;
        }
    }

    uint64_t oversized_dropped() const noexcept override {
        std::lock_guard lock(inbox_->mu);
        return inbox_->oversized;
    }
    size_t recv_buffers() const noexcept override { return 0; }
    uint64_t recv_buffers_unpooled() const noexcept override { return 0; }

    rt::Task<OsResult<size_t>> send_to(Bytes datagram, SocketAddr target) override {
        co_return try_send(datagram, target);
    }
    OsResult<std::optional<size_t>> try_send_to(const Bytes& datagram, const SocketAddr& target) override {
        auto sent = try_send(datagram, target);
        if (!sent) return std::unexpected(sent.error());
        return std::optional<size_t>(*sent);
    }
    rt::Task<BatchSent> send_batch(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets) override {
        BatchSent out;
        out.error = batch_targets_error(datagrams, targets);
        if (out.error) co_return out;
        for (; out.sent < datagrams.size(); ++out.sent) {
            const SocketAddr& target = targets.size() == 1 ? targets[0] : targets[out.sent];
            auto sent = try_send(datagrams[out.sent], target);
            if (!sent) {
                out.error = sent.error();
                co_return out;
            }
        }
        co_return out;
    }
    int native_handle() const noexcept override { return -1; }

private:
    // The largest UDP payload over IPv4; a longer send fails as the kernel's would.
    static constexpr size_t kMaxDatagram = 65507;

    OsResult<size_t> try_send(const Bytes& datagram, const SocketAddr& target) {
        if (datagram.size() > kMaxDatagram) return std::unexpected(platform::os_error(EMSGSIZE, "send_to"));
        if (target.family() != local_addr().family())
            return std::unexpected(platform::os_error(EAFNOSUPPORT, "send_to"));
        net_->send(local_addr(), datagram, target);
        return datagram.size();
    }

    std::shared_ptr<SimNetwork::State> net_;
    std::shared_ptr<SimInbox> inbox_;
};

}  // namespace

SimNetwork::SimNetwork(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<SimNetwork> SimNetwork::create(rt::RuntimeHandle runtime, std::shared_ptr<rt::NodeClock> clock,
                                               SimNetworkSettings settings) {
    auto st = std::make_shared<State>();
    st->runtime = std::move(runtime);
    st->clock = clock ? std::move(clock) : rt::system_node_clock();
    st->settings = std::move(settings);
    return std::make_shared<SimNetwork>(std::move(st));
}

OsResult<std::shared_ptr<Transport>> SimNetwork::attach(const SocketAddr& addr) {
    SocketAddr local = addr;
    std::lock_guard lock(state_->mu);
    if (local.port() == 0) {
        const std::string ip = local.ip_string();
        uint16_t& next = state_->next_port.try_emplace(ip, state_->settings.first_port).first->second;
        for (uint32_t tries = 0;; ++tries) {
            if (tries > 65535) return std::unexpected(platform::os_error(EADDRINUSE, "bind"));
            if (next == 0) next = 1;
            local.set_port(next++);
            if (!state_->endpoints.contains(sim_key_of(local))) break;
        }
    }
    const std::string key = sim_key_of(local);
    if (state_->endpoints.contains(key)) return std::unexpected(platform::os_error(EADDRINUSE, "bind"));
    auto inbox = std::make_shared<SimInbox>();
    inbox->activity = state_->activity;
    state_->endpoints.emplace(key, inbox);
    return std::shared_ptr<Transport>(std::make_shared<SimTransport>(state_, std::move(inbox), local));
}

TransportFactory SimNetwork::factory() {
    return [st = state_](const rt::RuntimeHandle&, const TransportSettings& settings) {
        return SimNetwork(st).attach(settings.bind_addr);
    };
}

void SimNetwork::set_link(const SocketAddr& from, const SocketAddr& to, const SimLinkProfile& profile) {
    std::lock_guard lock(state_->mu);
    state_->link(sim_key_of(from), sim_key_of(to)).profile = profile;
}

void SimNetwork::set_default_link(const SimLinkProfile& profile) {
    std::lock_guard lock(state_->mu);
    state_->settings.link = profile;
}

void SimNetwork::cut(const std::vector<SocketAddr>& a, const std::vector<SocketAddr>& b) {
    std::lock_guard lock(state_->mu);
    for (const auto& x : a)
        for (const auto& y : b) {
            state_->cuts.insert({sim_key_of(x), sim_key_of(y)});
            state_->cuts.insert({sim_key_of(y), sim_key_of(x)});
        }
}

void SimNetwork::heal(const std::vector<SocketAddr>& a, const std::vector<SocketAddr>& b) {
    std::lock_guard lock(state_->mu);
    for (const auto& x : a)
        for (const auto& y : b) {
            state_->cuts.erase({sim_key_of(x), sim_key_of(y)});
            state_->cuts.erase({sim_key_of(y), sim_key_of(x)});
        }
}

void SimNetwork::heal_all() {
    std::lock_guard lock(state_->mu);
    state_->cuts.clear();
}

SimNetworkStats SimNetwork::stats() const {
    std::lock_guard lock(state_->mu);
    return state_->stats;
}

size_t SimNetwork::in_flight() const {
    std::lock_guard lock(state_->mu);
    return state_->in_flight.size();
}

std::string SimNetwork::wait_settled(std::chrono::milliseconds bound) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    SimActivity& activity = *state_->activity;
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard lock(activity.mu);
            seen = activity.generation;
        }
        std::string why;
        {
            std::lock_guard lock(state_->mu);
            why = state_->unsettled_locked();
        }
        if (why.empty()) return why;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            why.erase(0, 1);
            why.pop_back();
            return why;
        }
        // Woken by a change; a reader's absence has no event, so it is looked at again in a while.
        std::unique_lock lock(activity.mu);
        activity.changed.wait_until(lock, std::min(end, now + std::chrono::milliseconds(10)),
                                    [&] { return activity.generation != seen; });
    }
}

uint64_t SimNetwork::changes() const {
    std::lock_guard lock(state_->activity->mu);
    return state_->activity->generation;
}

}  // namespace qel::zere
