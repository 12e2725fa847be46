// The Cortex record codec: event records as every fold reads them from a model's RedEX channel (record
// check, then the body of the model's event code) and model snapshots (envelope, then the state).
// Mode byte: bits 0-1 the model (tasks, memories, workflow); bit 2 snapshot instead of record; bit 3
// has the harness store the record's correct checksum first, so that body decoding is explored.
// Whatever decodes must encode to bytes that decode again.

#include <vector>

#include "cortex/events.hpp"
#include "cortex/record.hpp"
#include "cortex/snapshot.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

namespace fz_cortex_record {

using namespace qel::cortex;

template <class Read>
void record(std::vector<uint8_t> bytes, bool fix_checksum, Read read) {
    if (fix_checksum && bytes.size() >= kHeaderLen) {
        const uint32_t c = checksum_v2(bytes);
        for (size_t i = 0; i < 4; ++i) bytes[kChecksumOffset + i] = static_cast<uint8_t>(c >> (8 * i));
    }
    auto event = read(7, bytes);
    if (!event || !*event) return;
    const auto meta = EventMeta::parse(bytes);
    auto again = read(8, encode_record(**event, meta.origin, meta.seq));
    qel::fuzz::require(again.has_value() && again->has_value());
}

template <class Decode>
void snapshot(Model m, std::span<const uint8_t> bytes, Decode decode) {
    auto env = unwrap_snapshot(m, bytes);
    if (!env) return;
    auto state = decode(env->state);
    if (!state) return;
    auto again = decode(encode_state(*state));
    qel::fuzz::require(again.has_value());
    auto wrapped = unwrap_snapshot(m, wrap_snapshot(env->event_seq, env->state));
    qel::fuzz::require(wrapped.has_value() && wrapped->event_seq == env->event_seq);
}

}  // namespace fz_cortex_record

QEL_FUZZ_TARGET(cortex_record) {
    using namespace fz_cortex_record;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    auto rest = in.rest();
    const int model = (mode & 3) % 3;
    if (mode & 4) {
        switch (model) {
            case 0: snapshot(Model::Tasks, rest, decode_tasks_state); break;
            case 1: snapshot(Model::Memories, rest, decode_memories_state); break;
            default: snapshot(Model::Workflow, rest, decode_workflow_state); break;
        }
        return 0;
    }
    std::vector<uint8_t> bytes(rest.begin(), rest.end());
    const bool fix = (mode & 8) != 0;
    switch (model) {
        case 0: record(std::move(bytes), fix, read_tasks_record); break;
        // Every record checked in full (the readers' default), as a fold checks what it reads back.
        case 1:
            record(std::move(bytes), fix,
                   [](uint64_t seq, std::span<const uint8_t> p) { return read_memories_record(seq, p); });
            break;
        default:
            record(std::move(bytes), fix,
                   [](uint64_t seq, std::span<const uint8_t> p) { return read_workflow_record(seq, p); });
            break;
    }
    return 0;
}

QEL_FUZZ_SEEDS(cortex_record) {
    using namespace fz_cortex_record;
    using qel::fuzz::SeedWriter;
    auto rec = [](uint8_t mode, const std::vector<uint8_t>& r) { return SeedWriter(mode).bytes(r).take(); };
    TasksState tasks;
    MemoriesState memories;
    WorkflowState workflow;
    return {
        rec(0, encode_record(tasks::Event{tasks::Create{1, "write tests", 5}}, 9, 1)),
        rec(0, encode_record(tasks::Event{tasks::Complete{1, 6}}, 9, 2)),
        rec(1, encode_record(memories::Event{memories::Store{2, "fact", {"a", "b"}, "src", 7}}, 9, 3)),
        rec(1, encode_record(memories::Event{memories::Retag{2, {"c"}, 8}}, 9, 4)),
        rec(2, encode_record(workflow::Event{workflow::Transition{3, WorkflowStatus::Running}}, 9, 5)),
        rec(2, encode_record(workflow::Event{workflow::Link{3, 4}}, 9, 6)),
        rec(4, wrap_snapshot(10, encode_state(tasks))),
        rec(5, wrap_snapshot(11, encode_state(memories))),
        rec(6, wrap_snapshot(12, encode_state(workflow))),
    };
}
