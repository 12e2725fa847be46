// The trigger engine: bookkeeping of dependencies between workflow tasks. Arming files a trigger, the
// firing calls evaluate against the bound workflow's folded state and hand the fired actions back for
// the caller to carry out. No call uses a runtime.
//
// The engine block is tombstoned like every other handle (in-flight counter, closed flag, the engine
// dropped once calls in flight have left): a call racing a free sees -8 instead of freed memory.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_codec.hpp"
#include "cortex/workflow/triggers.hpp"
#include "ffi/cortex/handles.hpp"
#include "qel.h"

using qel::cortex::TriggerActionKind;
using qel::ffi::admit_tagged;
using qel::ffi::guarded;
using qel::ffi::has_kind;
using qel::ffi::kHandleClosed;
using qel::ffi::kInternal;
using qel::ffi::kInvalidUtf8;
using qel::ffi::kNullPointer;
using qel::ffi::kOk;
namespace fc = qel::ffi::cortex;

struct WorkflowHandle;

struct TriggerEngine final : qel::ffi::TaggedHandle<qel::ffi::HandleKind::TriggerEngine, qel::cortex::TriggerEngine> {
    using TaggedHandle::TaggedHandle;
};

namespace qel::ffi::cortex {
std::optional<qel::cortex::WorkflowAdapter> workflow_adapter(WorkflowHandle* h, bool& closed);
}

namespace {

template <class Body>
int32_t on_engine(TriggerEngine* engine, Body&& body) {
    if (!has_kind(engine, TriggerEngine::kKind)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(engine);
        if (!call) return kHandleClosed;
        return body(*engine->state);
    });
}

std::optional<TriggerActionKind> to_action_kind(int32_t kind) {
    if (kind == 0) return TriggerActionKind::Submit;
    if (kind == 1) return TriggerActionKind::Start;
    return std::nullopt;
}

template <class Arm>
int32_t arm(TriggerEngine* engine, int32_t kind, Arm&& body) {
    return on_engine(engine, [&](qel::cortex::TriggerEngine& e) -> int32_t {
        auto k = to_action_kind(kind);
        if (!k) return fc::kAdapter;
        body(e, *k);
        return kOk;
    });
}

// The fired actions: the full count reported, min(count, capacity) copied when both arrays are given.
int32_t hand_actions(const std::vector<qel::cortex::TriggerAction>& fired, int32_t* out_kinds, uint64_t* out_ids,
                     size_t capacity, size_t* out_count) {
    *out_count = fired.size();
    if (out_kinds != nullptr && out_ids != nullptr && capacity > 0) {
        const size_t n = std::min(capacity, fired.size());
        for (size_t i = 0; i < n; ++i) {
            out_kinds[i] = static_cast<int32_t>(fired[i].kind);
            out_ids[i] = fired[i].id;
        }
    }
    return kOk;
}

bool utf8(const char* s) { return qel::utf8_valid(std::string_view(s)); }

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_trigger_engine_new(WorkflowHandle* workflow, TriggerEngine** out) {
    if (workflow == nullptr || out == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        bool closed = false;
        auto wf = fc::workflow_adapter(workflow, closed);
        if (!wf) return closed ? kHandleClosed : kNullPointer;
        *out = qel::ffi::new_tagged<TriggerEngine>(std::move(*wf));
        return kOk;
    });
}

QEL_EXPORT void qel_trigger_engine_free(TriggerEngine* engine) { qel::ffi::release_tagged(engine); }

QEL_EXPORT int32_t qel_trigger_arm_after_task(TriggerEngine* engine, uint64_t task, int32_t action_kind,
                                              uint64_t action_id) {
    return arm(engine, action_kind,
               [&](qel::cortex::TriggerEngine& e, TriggerActionKind k) { e.arm_after_task(task, k, action_id); });
}

QEL_EXPORT int32_t qel_trigger_arm_after_terminal(TriggerEngine* engine, uint64_t task, int32_t action_kind,
                                                  uint64_t action_id) {
    return arm(engine, action_kind,
               [&](qel::cortex::TriggerEngine& e, TriggerActionKind k) { e.arm_after_terminal(task, k, action_id); });
}

QEL_EXPORT int32_t qel_trigger_arm_at_tick(TriggerEngine* engine, uint64_t tick, int32_t action_kind,
                                           uint64_t action_id) {
    return arm(engine, action_kind,
               [&](qel::cortex::TriggerEngine& e, TriggerActionKind k) { e.arm_at_tick(tick, k, action_id); });
}

QEL_EXPORT int32_t qel_trigger_arm_if_result(TriggerEngine* engine, uint64_t task, const char* key, const char* value,
                                             int32_t action_kind, uint64_t action_id) {
    if (key == nullptr || value == nullptr) return kNullPointer;
    return on_engine(engine, [&](qel::cortex::TriggerEngine& e) -> int32_t {
        if (!utf8(key) || !utf8(value)) return kInvalidUtf8;
        auto k = to_action_kind(action_kind);
        if (!k) return fc::kAdapter;
        e.arm_if_result(task, key, value, *k, action_id);
        return kOk;
    });
}

QEL_EXPORT int32_t qel_trigger_armed_count(TriggerEngine* engine, uint64_t* out) {
    if (out == nullptr) return kNullPointer;
    return on_engine(engine, [&](qel::cortex::TriggerEngine& e) -> int32_t {
        *out = e.armed_count();
        return kOk;
    });
}

QEL_EXPORT int32_t qel_trigger_record_result(TriggerEngine* engine, uint64_t task, const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return kNullPointer;
    return on_engine(engine, [&](qel::cortex::TriggerEngine& e) -> int32_t {
        if (!utf8(key) || !utf8(value)) return kInvalidUtf8;
        e.record_result(task, key, value);
        return kOk;
    });
}

QEL_EXPORT int32_t qel_trigger_on_task_change(TriggerEngine* engine, uint64_t task, uint64_t tick, int32_t* out_kinds,
                                              uint64_t* out_ids, size_t capacity, size_t* out_count) {
    if (out_count == nullptr) return kNullPointer;
    return on_engine(engine, [&](qel::cortex::TriggerEngine& e) -> int32_t {
        return hand_actions(e.on_task_change(task, tick), out_kinds, out_ids, capacity, out_count);
    });
}

QEL_EXPORT int32_t qel_trigger_on_tick(TriggerEngine* engine, uint64_t now, int32_t* out_kinds, uint64_t* out_ids,
                                       size_t capacity, size_t* out_count) {
    if (out_count == nullptr) return kNullPointer;
    return on_engine(engine, [&](qel::cortex::TriggerEngine& e) -> int32_t {
        return hand_actions(e.on_tick(now), out_kinds, out_ids, capacity, out_count);
    });
}

}  // extern "C"
