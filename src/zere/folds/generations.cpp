#include "zere/folds/generations.hpp"

namespace qel::zere::folds {

uint64_t FoldGenerationRegistry::next(uint16_t kind, uint64_t key, uint64_t now_wall_us) const {
    return table_->update_or_insert(
        {kind, key}, [] { return FoldRecordSequence{}; },
        [now_wall_us](FoldRecordSequence& s) {
        s.sequence += 1;
        s.last_use_us = now_wall_us;
        return s.sequence;
        });
}

size_t sweep_fold_generations(FoldGenerationTable& sequences, uint64_t now_wall_us) {
    return forget_idle_generations(sequences, now_wall_us);
}

size_t forget_idle_generations(FoldGenerationTable& table, uint64_t now_wall_us) {
    return table.retain([now_wall_us](const std::pair<uint16_t, uint64_t>&, FoldRecordSequence& s) {
        return !(now_wall_us > s.last_use_us && now_wall_us - s.last_use_us > kFoldGenerationIdleUs);
    });
}

}  // namespace qel::zere::folds
