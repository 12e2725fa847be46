#include "zere/authority/floor_listener.hpp"

#include <algorithm>
#include <limits>

#include "zere/authority/org_state.hpp"

namespace qel::zere::authority {

// ---------------------------------------------------------------------------------------------------
// Gate and dispatch stack.

namespace {
std::vector<const ListenerGate*>& thread_dispatch_stack() {
    thread_local std::vector<const ListenerGate*> stack;
    return stack;
}
}  // namespace

void ListenerDispatchStack::push(const ListenerGate* gate) { thread_dispatch_stack().push_back(gate); }

void ListenerDispatchStack::pop(const ListenerGate* gate) {
    auto& s = thread_dispatch_stack();
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        if (*it == gate) {
            s.erase(std::next(it).base());
            return;
        }
    }
}

bool ListenerDispatchStack::contains(const ListenerGate* gate) {
    const auto& s = thread_dispatch_stack();
    return std::find(s.begin(), s.end(), gate) != s.end();
}

bool ListenerGate::enter() {
    std::lock_guard l(mu_);
    if (closed_) return false;
    ++in_flight_;
    return true;
}

void ListenerGate::leave() {
    std::lock_guard l(mu_);
    if (--in_flight_ == 0 && closed_) closer_.notify_all();
}

void ListenerGate::close() {
    std::unique_lock l(mu_);
    closed_ = true;
    if (ListenerDispatchStack::contains(this)) return;
    closer_.wait(l, [this] { return in_flight_ == 0; });
}

bool ListenerGate::is_closed() const {
    std::lock_guard l(mu_);
    return closed_;
}

size_t ListenerGate::in_flight() const {
    std::lock_guard l(mu_);
    return in_flight_;
}

ListenerHandle::ListenerHandle(std::weak_ptr<RevocationStateCore> store, std::shared_ptr<ListenerGate> gate,
                               uint64_t id)
    : store_(std::move(store)), gate_(std::move(gate)), id_(id) {}

void ListenerHandle::release() {
    if (released_) return;
    released_ = true;
    gate_->close();
    if (auto store = store_.lock()) store->remove_listener(id_);
}

FloorListener gate_listener(std::shared_ptr<ListenerGate> gate, FloorListener body) {
    return [gate = std::move(gate), body = std::move(body)](const std::vector<RaisedFloor>& raised) {
        if (!gate->enter()) return;
        ListenerDispatchStack::push(gate.get());
        struct Leave {
            ListenerGate* g;
            ~Leave() {
                ListenerDispatchStack::pop(g);
                g->leave();
            }
        } leave{gate.get()};
        body(raised);
    };
}

std::unique_ptr<ListenerHandle> register_gated_listener(const std::shared_ptr<RevocationStateCore>& store,
                                                        FloorListener body) {
    auto gate = std::make_shared<ListenerGate>();
    const uint64_t id = store->register_listener(gate_listener(gate, std::move(body)));
    return std::make_unique<ListenerHandle>(store, std::move(gate), id);
}

// ---------------------------------------------------------------------------------------------------
// The node's work per notification.

EpochAdvance advance_revocation_epoch(AuthorityTables& tables) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    std::lock_guard l(tables.lock);
    EpochAdvance out;
    if (tables.epoch < kMax) {
        out.epoch = ++tables.epoch;
        out.invalidate = true;
        return out;
    }
    out.epoch = kMax;
    if (!tables.epoch_saturated) {
        // The counter cannot advance any more, so nothing newer than "everything" can be told apart:
        // every entry goes, this once.
        tables.epoch_saturated = true;
        out.invalidate = true;
        out.all = true;
    }
    return out;
}

bool apply_raised_floors(const FloorListenerContext& ctx, const std::vector<RaisedFloor>& raised) {
    auto slot = ctx.installed.lock();
    auto tables = ctx.tables.lock();
    if (!slot || !tables) return false;  // the node is gone
    auto installed = slot->load(std::memory_order_acquire);
    auto store = ctx.store.lock();
    if (!installed || !store || installed->revocation_state() != store) return false;
    auto hooks_slot = ctx.hooks.lock();
    auto hooks = hooks_slot ? hooks_slot->load(std::memory_order_acquire) : nullptr;
    if (hooks)
        for (const RaisedFloor& f : raised) hooks->retract_ownership(f.org, f.member, f.floor);
    const EpochAdvance e = advance_revocation_epoch(*tables);
    if (hooks && e.invalidate) hooks->invalidate_routing(e.epoch, e.all);
    if (hooks && !raised.empty()) hooks->apply_scoped_floors(raised);
    return true;
}

}  // namespace qel::zere::authority
