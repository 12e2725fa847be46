// Greedy DataForts caching and its data-gravity layer on a RedEX manager, switched from C. The two
// enables read their JSON configuration with the readers of greedy caching and of RedEX (which keep
// their fields' defaults) and hand the result to the manager. Both take the mesh node
// reference over on every path. None of these exports waits on a runtime.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/record_codec.hpp"
#include "dataforts/greedy/config_reader.hpp"
#include "dataforts/greedy/install.hpp"
#include "ffi/last_error.hpp"
#include "ffi/redex/greedy.hpp"
#include "ffi/redex/handles.hpp"
#include "ffi/zere/handle.hpp"
#include "qel.h"
#include "redex/config_reader.hpp"

namespace {

using NodePtr = std::shared_ptr<qel::zere::node::ZereNode>;

// Takes the mesh node out of its reference cell, as qel_zere_arc_free does; the cell stays behind
// released. A block of another kind is not a reference: it is left alone.
using qel::ffi::zere::TakenRef;

// The configuration `read` finds in `text`, or the export's code: NULL or "" gives `T`'s defaults.
template <class T, class Read>
qel::Result<T, int32_t> read_config(const char* text, Read&& read) {
    if (text == nullptr || *text == '\0') return T{};
    const std::string_view view(text);
    if (!qel::utf8_valid(view)) return std::unexpected(qel::ffi::kInvalidUtf8);
    auto config = read(view);
    if (!config) {
        if (config.error() == qel::redex::ConfigRefusal::Unreadable)
            return std::unexpected(
                qel::ffi::fail(qel::ffi::kMalformed, "the configuration is not the record expected"));
        return std::unexpected(qel::ffi::fail(qel::ffi::redex::kRedex, "the configuration holds a refused value"));
    }
    return std::move(*config);
}

// Steps shared by both enables: the reference taken over, the handle entered, then `body` with the
// manager and the node.
template <class Body>
int32_t enable_with(RedexHandle* redex, ZereNodeRef* mesh, Body&& body) {
    const qel::ffi::LastErrorCall last_error;
    TakenRef taken = qel::ffi::zere::take_node_ref(mesh);
    NodePtr node = std::move(taken.node);
    if (taken.state == TakenRef::State::Foreign) return last_error.finish(qel::ffi::kNullPointer);
    if (taken.state == TakenRef::State::Released)
        return last_error.finish(qel::ffi::fail(qel::ffi::kHandleClosed, "the node reference was already released"));
    return last_error.finish(qel::ffi::guarded<int32_t>(qel::ffi::kInternal, [&]() -> int32_t {
        if (!qel::ffi::has_kind(redex, RedexHandle::kKind)) return qel::ffi::kNullPointer;
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return qel::ffi::kHandleClosed;
        return body(*redex->state, std::move(node));
    }));
}

// Enters a manager handle for the switches without a configuration: -1 NULL or another kind, -8 closed.
template <class Body>
int32_t with_manager(RedexHandle* redex, Body&& body) {
    if (!qel::ffi::has_kind(redex, RedexHandle::kKind)) return qel::ffi::kNullPointer;
    return qel::ffi::guarded<int32_t>(qel::ffi::kInternal, [&]() -> int32_t {
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return qel::ffi::kHandleClosed;
        body(**redex->state);
        return qel::ffi::kOk;
    });
}

}  // namespace

namespace qel::ffi::redex {

Result<dataforts::greedy::GreedyConfig, int32_t> greedy_config_from_json(const char* text) {
    return read_config<dataforts::greedy::GreedyConfig>(text, dataforts::greedy::greedy_config_from_json);
}

Result<GravitySettings, int32_t> gravity_config_from_json(const char* text) {
    return read_config<GravitySettings>(text, qel::redex::gravity_settings_from_json);
}

}  // namespace qel::ffi::redex

extern "C" {

QEL_EXPORT int32_t qel_redex_enable_greedy_dataforts(RedexHandle* redex, ZereNodeRef* mesh, const char* config_json) {
    return enable_with(
        redex, mesh, [config_json](const std::shared_ptr<qel::redex::Redex>& r, NodePtr node) -> int32_t {
            auto config = qel::ffi::redex::greedy_config_from_json(config_json);
            if (!config) return config.error();
            // The manager refuses the caps, fraction and proximity, and an in-flight cap above its limit.
            auto done = qel::dataforts::greedy::enable_greedy_dataforts(r, std::move(node), std::move(*config));
            return done ? qel::ffi::kOk : qel::ffi::fail(qel::ffi::redex::kRedex, done.error().to_string());
        });
}

QEL_EXPORT int32_t qel_redex_disable_greedy_dataforts(RedexHandle* redex) {
    return with_manager(redex, [](qel::redex::Redex& r) { qel::dataforts::greedy::disable_greedy_dataforts(r); });
}

QEL_EXPORT int32_t qel_redex_enable_gravity_for_greedy(RedexHandle* redex, ZereNodeRef* mesh, const char* config_json) {
    return enable_with(
        redex, mesh, [config_json](const std::shared_ptr<qel::redex::Redex>& r, NodePtr node) -> int32_t {
            auto settings = qel::ffi::redex::gravity_config_from_json(config_json);
            if (!settings) return settings.error();
            // The heat sink is the node's island heat publisher.
            auto done = qel::dataforts::greedy::enable_gravity_for_greedy(*r, *node, settings->config,
                                                                          settings->tick_interval_ms);
            return done ? qel::ffi::kOk : qel::ffi::fail(qel::ffi::redex::kRedex, done.error().to_string());
        });
}

QEL_EXPORT int32_t qel_redex_disable_gravity_for_greedy(RedexHandle* redex) {
    return with_manager(redex, [](qel::redex::Redex& r) { r.disable_gravity_for_greedy(); });
}

QEL_EXPORT uint64_t qel_redex_greedy_cached_channel_count(RedexHandle* redex) {
    return qel::ffi::guarded<uint64_t>(0, [&]() -> uint64_t {
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return 0;
        return (*redex->state)->greedy_cached_channel_count();
    });
}

QEL_EXPORT char* qel_redex_greedy_prometheus_text(RedexHandle* redex) {
    return qel::ffi::guarded<char*>(nullptr, [&]() -> char* {
        auto call = qel::ffi::admit_tagged(redex);
        if (!call) return nullptr;
        return qel::ffi::heap_c_string((*redex->state)->greedy_prometheus_text());
    });
}

}  // extern "C"
