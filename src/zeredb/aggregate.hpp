#pragma once
// Aggregates: count, sum, avg, min, max, distinct_count and percentile, over all rows or per group of
// origin, seq or both. Every output row is {origin 0, seq 0, AggregateRowPayload}:
//
//   group   0x00, or 0x01, the GroupKey index (0 origin, 1 seq, 2 origin_seq) and its u64 fields as
//           varints (origin before seq)
//   value   the AggregateValue index as a varint, then: count and distinct_count a varint; sum 8 bytes
//           of IEEE double LE; avg, min, max and percentile 0x00, or 0x01 and 8 bytes LE
//
// Groups come out in ascending order of their key bytes (little-endian origin and seq), so origin 256
// comes before origin 1.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "zeredb/limits.hpp"
#include "zeredb/query.hpp"

namespace qel::zeredb {

enum class AggregateFunction : uint8_t {
    Count = 0,
    Sum = 1,
    Avg = 2,
    Min = 3,
    Max = 4,
    DistinctCount = 5,
    Percentile = 6
};
std::string_view aggregate_kind_name(AggregateFunction f) noexcept;

struct GroupKey {
    enum class Kind : uint8_t { Origin = 0, Seq = 1, OriginSeq = 2 };
    Kind kind = Kind::Origin;
    uint64_t origin = 0;
    uint64_t seq = 0;
    friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct AggregateValue {
    AggregateFunction kind = AggregateFunction::Count;
    uint64_t count = 0;           // Count, DistinctCount
    std::optional<double> value;  // Sum (always present), Avg, Min, Max, Percentile
    friend bool operator==(const AggregateValue&, const AggregateValue&) = default;
};

struct AggregateRowPayload {
    std::optional<GroupKey> group;
    AggregateValue value;

    Bytes encode() const;
    static DbResult<AggregateRowPayload> decode(std::span<const uint8_t> bytes);
    friend bool operator==(const AggregateRowPayload&, const AggregateRowPayload&) = default;
};

// The row's group under an intrinsic mode. A payload-keyed mode here is a broken invariant.
GroupKey group_key_for(const ResultRow& row, const JoinKeyMode& mode);

// The aggregate step fed row by row: `add` reads each row once (a budget tick per row), `finish`
// makes the output rows.
class Aggregator {
public:
    Aggregator(AggregateFunction fn, std::string_view field, double p, const std::optional<JoinKeyMode>& group_by);
    Aggregator(Aggregator&&) noexcept;
    Aggregator& operator=(Aggregator&&) noexcept;
    ~Aggregator();

    DbResult<void> add(const ResultRow& row, Budget& budget);
    DbResult<Rows> finish(Budget& budget);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The aggregate step. `field` is ignored by Count; `p` is read by Percentile only.
DbResult<Rows> aggregate_rows(Rows rows, AggregateFunction fn, std::string_view field, double p,
                              const std::optional<JoinKeyMode>& group_by, Budget& budget);

// Little-endian IEEE double, as the result payloads write it.
void put_f64(std::vector<uint8_t>& out, double v);

}  // namespace qel::zeredb
