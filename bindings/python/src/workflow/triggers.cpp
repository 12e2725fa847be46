// TriggerEngine (the pure dependency evaluator bound to one workflow model) and TriggerAction (one
// fired action). Everything runs on the calling thread with the interpreter lock held; the engine
// reads the bound model's folded state and starts nothing itself.

#include <memory>

#include "cortex/workflow/triggers.hpp"
#include "mesh/zere_frame.hpp"
#include "workflow/workflow.hpp"

namespace qel::py {

namespace {

using cortex::TriggerActionKind;

struct TriggerEngineObject {
    std::unique_ptr<cortex::TriggerEngine> engine;
};

struct TriggerActionValue {
    std::string kind;
    uint64_t id = 0;
};

const ArgSpec kNewSpec{"TriggerEngine()", {"wf"}, 1};
const ArgSpec kAfterTaskSpec{"TriggerEngine.arm_after_task()", {"task", "action_kind", "action_id"}, 3};
const ArgSpec kIfResultSpec{"TriggerEngine.arm_if_result()", {"task", "key", "value", "action_kind", "action_id"}, 5};
const ArgSpec kAfterTerminalSpec{"TriggerEngine.arm_after_terminal()", {"task", "action_kind", "action_id"}, 3};
const ArgSpec kAtTickSpec{"TriggerEngine.arm_at_tick()", {"tick", "action_kind", "action_id"}, 3};
const ArgSpec kRecordSpec{"TriggerEngine.record_result()", {"task", "key", "value"}, 3};
const ArgSpec kTaskChangeSpec{"TriggerEngine.on_task_change()", {"task", "tick"}, 1};
const ArgSpec kTickSpec{"TriggerEngine.on_tick()", {"now"}, 1};

TriggerActionKind action_kind(const std::string& text) {
    if (text == "submit") return TriggerActionKind::Submit;
    if (text == "start") return TriggerActionKind::Start;
    cortex_error("unknown action kind " + quoted_escaped(text));
}

pyb::list actions(const std::vector<cortex::TriggerAction>& fired) {
    pyb::list out;
    for (const auto& a : fired)
        out.append(pyb::cast(TriggerActionValue{a.kind == TriggerActionKind::Start ? "start" : "submit", a.id}));
    return out;
}

// The last two arguments of every arm_* method, converted after the ones before them; the kind text
// is checked only once all are converted.
struct ActionArgs {
    TriggerActionKind kind;
    uint64_t id;
};
ActionArgs action_args(const Args& args, size_t first) {
    const std::string kind = convert_arg("action_kind", [&] { return to_str(args[first]); });
    const uint64_t id = convert_arg("action_id", [&] { return to_u64(args[first + 1]); });
    return ActionArgs{action_kind(kind), id};
}

uint64_t u64_arg(const Args& args, size_t i, const char* name) {
    return convert_arg(name, [&] { return to_u64(args[i]); });
}
std::string str_arg(const Args& args, size_t i, const char* name) {
    return convert_arg(name, [&] { return to_str(args[i]); });
}

}  // namespace

void register_triggers(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<TriggerEngineObject> cls(
        m, "TriggerEngine",
        "TriggerEngine(wf)\n--\n\n"
        "Pure trigger engine, bound to a `WorkflowAdapter` whose state it reads itself. Arm a dependency\n"
        "with an `arm_*` method, then drive the engine with `on_task_change` (and `on_tick`), which return\n"
        "the fired actions for the caller to apply; the engine starts no tasks.",
        pyb::is_final());
    cls.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kNewSpec, a, k);
        if (!pyb::isinstance<WorkflowObject>(args[0]))
            convert_arg("wf", [&] { raise_downcast(args[0], "WorkflowAdapter"); });
        const WorkflowObject& wf = args[0].cast<WorkflowObject&>();
        auto obj = std::make_unique<TriggerEngineObject>();
        obj->engine = std::make_unique<cortex::TriggerEngine>(wf.wf);
        return obj;
    }));
    cls.def(
        "arm_after_task",
        [](TriggerEngineObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAfterTaskSpec, a, k);
        const uint64_t task = u64_arg(args, 0, "task");
        const ActionArgs act = action_args(args, 1);
        self.engine->arm_after_task(task, act.kind, act.id);
        },
        "arm_after_task(self, /, task, action_kind, action_id)\n--\n\n"
        "Arm `AfterTask(task)` -> action (fires when `task` is done).");
    cls.def(
        "arm_if_result",
        [](TriggerEngineObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kIfResultSpec, a, k);
        const uint64_t task = u64_arg(args, 0, "task");
        std::string key = str_arg(args, 1, "key");
        std::string value = str_arg(args, 2, "value");
        const ActionArgs act = action_args(args, 3);
        self.engine->arm_if_result(task, std::move(key), std::move(value), act.kind, act.id);
        },
        "arm_if_result(self, /, task, key, value, action_kind, action_id)\n--\n\n"
        "Arm `IfResult(task, key, value)` -> action (fires when `task` is done and its result for `key`\n"
        "equals `value`, recorded first with `record_result`).");
    cls.def(
        "arm_after_terminal",
        [](TriggerEngineObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAfterTerminalSpec, a, k);
        const uint64_t task = u64_arg(args, 0, "task");
        const ActionArgs act = action_args(args, 1);
        self.engine->arm_after_terminal(task, act.kind, act.id);
        },
        "arm_after_terminal(self, /, task, action_kind, action_id)\n--\n\n"
        "Arm `AfterTerminal(task)` -> action (fires on done OR failed).");
    cls.def(
        "arm_at_tick",
        [](TriggerEngineObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAtTickSpec, a, k);
        const uint64_t tick = u64_arg(args, 0, "tick");
        const ActionArgs act = action_args(args, 1);
        self.engine->arm_at_tick(tick, act.kind, act.id);
        },
        "arm_at_tick(self, /, tick, action_kind, action_id)\n--\n\n"
        "Arm `AtTick(tick)` -> action (fires once the clock reaches `tick`).");
    cls.def(
        "record_result",
        [](TriggerEngineObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRecordSpec, a, k);
        const uint64_t task = u64_arg(args, 0, "task");
        std::string key = str_arg(args, 1, "key");
        std::string value = str_arg(args, 2, "value");
        self.engine->record_result(task, std::move(key), std::move(value));
        },
        "record_result(self, /, task, key, value)\n--\n\nRecord `task`'s result `key = value` for `IfResult` "
        "evaluation.");
    cls.def(
        "on_task_change",
        [](TriggerEngineObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kTaskChangeSpec, a, k);
        const uint64_t task = u64_arg(args, 0, "task");
        const uint64_t tick = is_none(args[1]) && !given(a, k, 1, "tick") ? 0 : u64_arg(args, 1, "tick");
        return actions(self.engine->on_task_change(task, tick));
        },
        "on_task_change(self, /, task, tick=0)\n--\n\n"
        "Evaluate the triggers waiting on `task` against the bound adapter's current state; returns the\n"
        "fired actions.");
    cls.def(
        "on_tick",
        [](TriggerEngineObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kTickSpec, a, k);
        const uint64_t now = u64_arg(args, 0, "now");
        return actions(self.engine->on_tick(now));
        },
        "on_tick(self, /, now)\n--\n\n"
        "The clock advanced to `now`: fire and disarm every `AtTick` trigger whose deadline has passed;\n"
        "returns the fired actions.");
    cls.def(
        "armed_count", [](TriggerEngineObject& self) { return self.engine->armed_count(); },
        "armed_count(self, /)\n--\n\nTotal armed (not-yet-fired) triggers.");
    r.add_class("TriggerEngine", cls);

    pyb::class_<TriggerActionValue> act(
        m, "TriggerAction", "A fired trigger's action: `kind` is `submit` or `start`, `id` the task.", pyb::is_final());
    act.def_property_readonly(
        "kind", [](const TriggerActionValue& v) { return v.kind; }, "`submit` or `start`: what to do with the task.");
    act.def_property_readonly(
        "id", [](const TriggerActionValue& v) { return v.id; }, "The id of the task the action is for.");
    r.add_class("TriggerAction", act);
}

}  // namespace qel::py
