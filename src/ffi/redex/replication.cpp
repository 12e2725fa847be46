// Switching a RedEX manager's replication wiring on and observing it.
#include <cstdint>
#include <memory>
#include <string>

#include "ffi/last_error.hpp"
#include "ffi/redex/handles.hpp"
#include "ffi/zere/handle.hpp"
#include "qel.h"

extern "C" {

QEL_EXPORT int32_t qel_redex_enable_replication(RedexHandle* redex, ZereNodeRef* mesh) {
    // The call takes a reference cell of the right kind over on every path: its node is released
    // before returning unless the manager keeps it.
    using qel::ffi::zere::TakenRef;
    const qel::ffi::LastErrorCall last_error;
    TakenRef taken = qel::ffi::zere::take_node_ref(mesh);
    std::shared_ptr<qel::zere::node::ZereNode> node = std::move(taken.node);
    if (taken.state == TakenRef::State::Foreign) return last_error.finish(qel::ffi::kNullPointer);
    if (taken.state == TakenRef::State::Released)
        return last_error.finish(qel::ffi::fail(qel::ffi::kHandleClosed, "the node reference was already released"));
    return last_error.finish(qel::ffi::guarded<int32_t>(qel::ffi::kInternal, [&]() -> int32_t {
        if (!qel::ffi::has_kind(redex, RedexHandle::kKind)) return qel::ffi::kNullPointer;
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return qel::ffi::kHandleClosed;
        // A manager already wired keeps its wiring; the node given here is then dropped.
        (*redex->state)->enable_replication(std::move(node));
        return qel::ffi::kOk;
    }));
}

QEL_EXPORT uint64_t qel_redex_replication_runtime_count(RedexHandle* redex) {
    return qel::ffi::guarded<uint64_t>(0, [&]() -> uint64_t {
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return 0;
        return (*redex->state)->replication_runtime_count();
    });
}

QEL_EXPORT char* qel_redex_replication_prometheus_text(RedexHandle* redex) {
    return qel::ffi::guarded<char*>(nullptr, [&]() -> char* {
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return nullptr;
        std::string text = (*redex->state)->replication_prometheus_text();
        if (text.find('\0') != std::string::npos) text.clear();
        return qel::ffi::heap_c_string(text);
    });
}

}  // extern "C"
