#include "cortex/workflow/shards.hpp"

#include "cortex/workflow/adapter.hpp"

namespace qel::cortex {

Result<uint64_t, CortexAdapterError> WorkflowAdapter::fan_out(const ShardGroup& group) const {
    uint64_t last = 0;
    for (uint64_t shard : group.shards) {
        auto seq = submit(shard);
        if (!seq) return std::unexpected(std::move(seq.error()));
        last = *seq;
    }
    return last;
}

Result<JoinOutcome, CortexAdapterError> WorkflowAdapter::try_join(const ShardGroup& group) const {
    std::lock_guard ledger_lock(joins_->mu);
    auto& pending = joins_->pending;
    struct Look {
        bool reduce_known = false;
        std::vector<uint64_t> failed;
        size_t done = 0;
        uint64_t folded = kNone;  // as the state shows it
    };
    const Look look = adapter_->with_read([&](const WorkflowState& s, std::optional<uint64_t>) {
        Look l;
        l.folded = adapter_->folded_through_raw();
        l.reduce_known = s.records.contains(group.reduce);
        for (uint64_t shard : group.shards) {
            auto it = s.records.find(shard);
            if (it != s.records.end() && it->second.status == WorkflowStatus::Failed) l.failed.push_back(shard);
        }
        if (l.failed.empty()) {
            for (uint64_t shard : group.shards) {
                auto it = s.records.find(shard);
                if (it != s.records.end() && it->second.status == WorkflowStatus::Done) ++l.done;
            }
        }
        return l;
    });
    // Forget the submits the fold has consumed: from now on the state answers for them (a refused or
    // later deleted reduce is unknown again, as it would be without the ledger).
    std::erase_if(pending, [&](const auto& e) { return look.folded != kNone && e.second <= look.folded; });
    JoinOutcome out;
    if (look.reduce_known || pending.contains(group.reduce)) {
        out.kind = JoinOutcome::Kind::AlreadySubmitted;
    } else if (!look.failed.empty()) {
        out.kind = JoinOutcome::Kind::Failed;
        out.failed = look.failed;
    } else if (look.done == group.shards.size()) {
        auto seq = submit(group.reduce);
        if (!seq) return std::unexpected(std::move(seq.error()));
        pending.insert_or_assign(group.reduce, *seq);
        out.kind = JoinOutcome::Kind::Submitted;
        out.seq = *seq;
    }
    return out;
}

}  // namespace qel::cortex
