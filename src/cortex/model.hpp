#pragma once
// What the three model handles share: the adapter, the shared event counter and the origin hash;
// the write path (counter first, one buffer, closed check, one append), the waits, close, the
// snapshot envelope and the model-open procedure.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cortex/adapter.hpp"
#include "cortex/events.hpp"
#include "cortex/record.hpp"
#include "cortex/snapshot.hpp"
#include "redex/manager.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::cortex {

// How long a read-your-writes wait lasts when the caller names no deadline.
inline constexpr uint64_t kDefaultTokenWaitMs = 1000;

// Snapshot bytes (the envelope) and the last applied sequence they cover.
struct ModelSnapshot {
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> last_seq;
};

template <class State>
class ModelHandle {
public:
    using Adapter = CortexAdapter<State>;

    ModelHandle() = default;
    ModelHandle(std::shared_ptr<Adapter> adapter, std::shared_ptr<std::atomic<uint64_t>> event_seq, uint64_t origin)
        : adapter_(std::move(adapter)), event_seq_(std::move(event_seq)), origin_hash_(origin) {}

    const std::shared_ptr<Adapter>& adapter() const noexcept { return adapter_; }
    uint64_t origin_hash() const noexcept { return origin_hash_; }
    // The EventMeta sequence the next write stamps.
    uint64_t event_seq() const noexcept { return event_seq_->load(std::memory_order_acquire); }

    void close() const { adapter_->close(); }
    bool is_running() const noexcept { return adapter_->is_running(); }

    rt::Task<SeqWait> wait_for_seq(uint64_t seq) const { return adapter_->wait_for_seq(seq); }
    SeqWait wait_for_seq_blocking(uint64_t seq) const { return adapter_->wait_for_seq_blocking(seq); }
    rt::Task<Result<void, TokenWaitError>> wait_for_token(WriteToken token,
                                                          uint64_t deadline_ms = kDefaultTokenWaitMs) const {
        return adapter_->wait_for_token(token, deadline_ms);
    }
    Result<void, TokenWaitError> wait_for_token_blocking(WriteToken token,
                                                         uint64_t deadline_ms = kDefaultTokenWaitMs) const {
        return adapter_->wait_for_token_blocking(token, deadline_ms);
    }
    // The token of a write this handle made.
    WriteToken token(uint64_t seq) const noexcept { return WriteToken{origin_hash_, seq}; }

    // The state encoding and the last applied sequence read under one read lock, then the counter.
    ModelSnapshot snapshot() const {
        auto [state, last] = adapter_->with_read([](const State& s, std::optional<uint64_t> applied) {
            return std::pair<std::vector<uint8_t>, std::optional<uint64_t>>(encode_state(s), applied);
        });
        const uint64_t counter = event_seq();
        return ModelSnapshot{wrap_snapshot(counter, state), last};
    }

protected:
    // One record: the counter is taken first (and spent even when the write fails), the record is
    // built in one buffer, then the closed check, then one append, then the fold of what it appended
    // when that takes no waiting (see CortexAdapter).
    template <class Event>
    Result<uint64_t, CortexAdapterError> write(const Event& e) const {
        return write_body(event_code(e), [&](RecordWriter& w) { encode_body(w, e); });
    }

    // The same with the body encoded by `put` straight from the caller's arguments, so a title or a
    // content is not copied into an event first. `put` writes exactly what encode_body writes for the
    // event of `code`.
    template <class Put>
    Result<uint64_t, CortexAdapterError> write_body(uint8_t code, Put&& put, size_t reserve = kRecordReserve) const {
        const uint64_t seq = event_seq_->fetch_add(1, std::memory_order_acq_rel);
        // The file copies the record, so each thread builds its records in one buffer it keeps.
        thread_local std::vector<uint8_t> scratch;
        RecordBuilder builder(std::move(scratch), code, origin_hash_, seq, reserve);
        put(builder.writer());
        std::vector<uint8_t> record = builder.finish();
        struct GiveBack {
            std::vector<uint8_t>& from;
            ~GiveBack() {
                // A record far above the usual size does not keep its memory for the thread's life.
                if (from.capacity() <= 16 * kRecordReserve) scratch = std::move(from);
            }
        } give_back{record};
        if (adapter_->is_closed()) return std::unexpected(CortexAdapterError::closed());
        const uint64_t rewinds = adapter_->file()->rewinds();
        auto r = adapter_->file()->append(record);
        if (!r) return std::unexpected(CortexAdapterError::from(std::move(r.error())));
        // Folded here when nothing else is at it, from the bytes just appended.
        adapter_->fold_written(*r, record, rewinds);
        return *r;
    }

    // The same for a record known to fit in N bytes (see FixedRecordBuilder::room), built on the
    // stack; the bytes are those write_body builds.
    template <size_t N, class Put>
    Result<uint64_t, CortexAdapterError> write_fixed(uint8_t code, Put&& put) const {
        const uint64_t seq = event_seq_->fetch_add(1, std::memory_order_acq_rel);
        std::array<uint8_t, N> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): written before read
        FixedRecordBuilder builder(buffer, code, origin_hash_, seq);
        put(builder);
        const std::span<const uint8_t> record = builder.seal();
        if (adapter_->is_closed()) return std::unexpected(CortexAdapterError::closed());
        const uint64_t rewinds = adapter_->file()->rewinds();
        auto r = adapter_->file()->append(record);
        if (!r) return std::unexpected(CortexAdapterError::from(std::move(r.error())));
        adapter_->fold_written(*r, record, rewinds);
        return *r;
    }

    std::shared_ptr<Adapter> adapter_;
    std::shared_ptr<std::atomic<uint64_t>> event_seq_;
    uint64_t origin_hash_ = 0;
};

// The model-open procedure: the adapter over the model's channel with the model's wait-queue limit
// and the Stop policy, then the wait for the backlog present at open.
template <class State>
rt::Task<Result<ModelHandle<State>, CortexAdapterError>> open_model(std::shared_ptr<redex::Redex> redex, Model model,
                                                                    uint64_t origin, bool persistent, State initial,
                                                                    uint64_t counter, StartPosition start,
                                                                    typename CortexAdapter<State>::Fold fold,
                                                                    KeyOf key_of = nullptr) {
    auto name = zere::channel::ChannelName::make(model_channel(model));
    if (!name)
        co_return std::unexpected(CortexAdapterError::from(redex::RedexError::channel(name.error().to_string())));
    auto event_seq = std::make_shared<std::atomic<uint64_t>>(counter);
    CortexAdapterConfig config{start, kModelWaitQueueLimit, FoldErrorPolicy::Stop};
    auto adapter = CortexAdapter<State>::open(redex, *name, model_file_config(persistent), config, event_seq, origin,
                                              std::move(initial), fold, key_of);
    if (!adapter) co_return std::unexpected(std::move(adapter.error()));
    std::shared_ptr<AdapterCore> core = *adapter;
    auto waiting = await_open_backlog(core);
    auto waited = co_await std::move(waiting);
    if (!waited) {
        (*adapter)->close();
        co_return std::unexpected(std::move(waited.error()));
    }
    co_return ModelHandle<State>(std::move(*adapter), std::move(event_seq), origin);
}

// A model's state read back from a snapshot: the state, the event counter it was taken at and where
// the fold resumes on the channel.
template <class State>
struct RestoredModel {
    State state;
    uint64_t counter = 0;
    StartPosition start;
};

template <class State>
Result<RestoredModel<State>, CortexAdapterError> restore_model(
    Model model, std::span<const uint8_t> bytes, std::optional<uint64_t> last_seq,
    Result<State, redex::RedexError> (*decode)(std::span<const uint8_t>)) {
    auto env = unwrap_snapshot(model, bytes);
    if (!env) return std::unexpected(CortexAdapterError::from(std::move(env.error())));
    auto state = decode(env->state);
    if (!state) return std::unexpected(CortexAdapterError::from(std::move(state.error())));
    auto start = resume_position(last_seq);
    if (!start) return std::unexpected(std::move(start.error()));
    return RestoredModel<State>{std::move(*state), env->event_seq, *start};
}

// Runs an open on the manager's runtime from a plain thread.
template <class T>
Result<T, CortexAdapterError> block_on_open(const std::shared_ptr<redex::Redex>& redex,
                                            rt::Task<Result<T, CortexAdapterError>> task) {
    auto r = rt::block_on_or_abort(redex->runtime(), std::move(task));
    if (!r) return std::unexpected(CortexAdapterError::from(redex::RedexError::io(r.error().to_string())));
    return std::move(*r);
}

}  // namespace qel::cortex
