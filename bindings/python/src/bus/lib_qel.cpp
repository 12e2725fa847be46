// The event-bus class Qel and its value classes IngestResult, StoredEvent, PollResponse,
// EventIterator and Stats.
//
// The bus slot is only read or changed with the interpreter lock held; a blocking method copies the
// bus reference out of it, then waits with the lock released. Ingestion never enters the runtime.

#include <pybind11/stl.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "boundary/common.hpp"
#include "boundary/holder.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "bus/config_reader.hpp"
#include "bus/event_bus.hpp"
#include "platform/net.hpp"

// XXH3 in the library's inline form (its functions compiled into this file under private names).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace qel::py {

namespace {

constexpr const char* kShutDown = "EventBus has been shut down";

struct IngestResultValue {
    uint16_t shard_id;
    uint64_t timestamp;
};

struct StoredEventValue {
    std::string id;
    std::string raw;
    uint64_t insertion_ts;
    uint16_t shard_id;
};

struct PollResponseValue {
    std::vector<StoredEventValue> events;
    std::optional<std::string> next_id;
    bool has_more;
};

struct EventIteratorValue {
    std::vector<StoredEventValue> events;
    size_t pos = 0;
};

struct StatsValue {
    uint64_t events_ingested, events_dropped, batches_dispatched;
};

// Copies of single events are cut from blocks of 64 KiB, each copy a view that shares its block. An
// allocation per event made the allocator the largest cost of the call: the copies are made on the
// producer's thread and freed on the bus's threads, which keeps the producer's allocator caches
// empty. A full block is kept aside, and used again once every event cut from it has gone (its count
// is back to the copier's own reference); with a slow adapter many blocks are in use at once, and
// when more than kRetiredBlocks (4 MiB) wait, the oldest is left to its events, which free it.
// Blocks are allocated without being cleared: every byte handed out is written first. One copier per
// Qel object, used only with the interpreter lock held (a per-thread one cost a TLS look-up per call
// in this module).
class EventCopier {
public:
    Bytes copy(const char* data, size_t len) {
        if (len == 0) return Bytes();
        if (len > kLargestCut) [[unlikely]]
            return Bytes::copy_from(std::string_view(data, len));
        if (kBlockSize - used_ < len) [[unlikely]]
            next_block();
        // The block's bytes from used_ on are not part of any event: each is written once, here,
        // before its view exists, and only read after.
        uint8_t* at = block_.get() + used_;
        std::memcpy(at, data, len);
        used_ += len;
        return Bytes::share(block_, at, len);
    }

private:
    void next_block() {
        if (block_) retired_.push_back(std::move(block_));
        if (!retired_.empty() && retired_.front().use_count() == 1) {
            // The last event's release of the block (a release operation) happens before the
            // copies written into it from now on.
            std::atomic_thread_fence(std::memory_order_acquire);
            block_ = std::move(retired_.front());
            retired_.pop_front();
        } else {
            if (retired_.size() > kRetiredBlocks) retired_.pop_front();
            block_ = std::make_shared_for_overwrite<uint8_t[]>(kBlockSize);
        }
        used_ = 0;
    }

    static constexpr size_t kBlockSize = size_t{64} * 1024;
    static constexpr size_t kLargestCut = 2048;
    static constexpr size_t kRetiredBlocks = 64;
    std::shared_ptr<uint8_t[]> block_;
    std::deque<std::shared_ptr<uint8_t[]>> retired_;
    size_t used_ = kBlockSize;
};

constexpr const char* kOwnerName = "this Qel object";

// The object's state: the bus slot under a reader-writer lock (calls that use the bus hold it shared
// for their whole run, shutdown holds it exclusive), and the runtime guard.
class QelObject {
public:
    QelObject(std::shared_ptr<bus::EventBus> bus, std::shared_ptr<RuntimeGuard> guard)
        : bus_(std::move(bus)), guard_(std::move(guard)) {}

    // In a forked child the bus and its runtime run in the parent: nothing here may stop them or wait
    // for their threads. Released without a shutdown: the bus stops and counts what its rings still
    // hold as dropped; then the runtime ends with the bus's tasks. Neither needs the interpreter, and
    // the runtime waits for its threads, so the lock is let go meanwhile.
    ~QelObject() { end_shares_released(owner_, guard_, bus_); }

    // Every method starts here: a forked child is refused before anything else is touched.
    QelObject& enter() {
        owner_.check(kOwnerName);
        return *this;
    }
    StateLock& slot_lock() { return slot_lock_; }
    EventCopier& copier() { return copier_; }  // with the interpreter lock held

    // With the slot lock held.
    bus::EventBus& bus() {
        if (!bus_) throw std::runtime_error(kShutDown);
        return *bus_;
    }
    std::shared_ptr<bus::EventBus> bus_ref() {
        if (!bus_) throw std::runtime_error(kShutDown);
        return bus_;
    }
    std::shared_ptr<bus::EventBus> take_bus() { return std::exchange(bus_, nullptr); }
    bool active() const { return bus_ != nullptr; }
    const std::shared_ptr<RuntimeGuard>& guard() const { return guard_; }

private:
    std::shared_ptr<bus::EventBus> bus_;  // read and changed with the interpreter lock and the slot lock
    std::shared_ptr<RuntimeGuard> guard_;
    StateLock slot_lock_;
    OwnerProcess owner_;
    EventCopier copier_;
};

[[noreturn]] void raise_value_error(const std::string& msg) { throw pyb::value_error(msg); }

std::array<uint8_t, 32> decode_key32(const std::string& text, const char* name) {
    auto bytes = hex_decode(text);
    if (!bytes) raise_value_error(fmt::format("Invalid {} hex: {}", name, bytes.error().message));
    if (bytes->size() != 32) raise_value_error(fmt::format("{} must be exactly 32 bytes", name));
    std::array<uint8_t, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    std::fill(bytes->begin(), bytes->end(), 0);
    return out;
}

const ArgSpec kQelSpec{"Qel()",
                       {"num_shards",
                        "ring_buffer_capacity",
                        "backpressure_mode",
                        "redis_url",
                        "redis_prefix",
                        "redis_pipeline_size",
                        "redis_pool_size",
                        "redis_connect_timeout_ms",
                        "redis_command_timeout_ms",
                        "redis_max_stream_len",
                        "jetstream_url",
                        "jetstream_prefix",
                        "jetstream_connect_timeout_ms",
                        "jetstream_request_timeout_ms",
                        "jetstream_max_messages",
                        "jetstream_max_bytes",
                        "jetstream_max_age_ms",
                        "jetstream_replicas",
                        "qel_bind_addr",
                        "qel_peer_addr",
                        "qel_psk",
                        "qel_role",
                        "qel_peer_public_key",
                        "qel_secret_key",
                        "qel_public_key",
                        "qel_reliability",
                        "qel_heartbeat_interval_ms",
                        "qel_session_timeout_ms",
                        "qel_batched_io",
                        "qel_packet_pool_size"},
                       0};

// The rings of a bus are allocated whole when it starts (their pages are touched as they fill), so a
// capacity whose rings cannot fit in the machine's memory is refused here, naming the largest that
// fits, instead of failing in the allocator.
void check_ring_memory(const bus::EventBusConfig& config) {
    uint64_t shards = config.num_shards;
    if (config.scaling) shards = std::max<uint64_t>(shards, config.scaling->max_shards);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return;
    const uint64_t memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
    const uint64_t per_shard = memory / std::max<uint64_t>(shards, 1) / sizeof(bus::Event);
    if (config.ring_buffer_capacity <= per_shard) return;
    uint64_t largest = 1;
    while (largest <= per_shard / 2) largest *= 2;
    raise_value_error(fmt::format(
        "ring_buffer_capacity {} is too large: {} shard(s) of {}-byte slots would need more than this machine's "
        "{} bytes of memory; the limit here is {}",
        config.ring_buffer_capacity, shards, sizeof(bus::Event), memory, largest));
}

constexpr const char* kRingsTooLarge = "cannot allocate the event bus's ring buffers";

// The bus's construction; an empty result when its rings cannot be allocated after all (memory
// taken by others meanwhile).
rt::Task<std::optional<Result<std::shared_ptr<bus::EventBus>, bus::AdapterError>>> create_task(
    bus::EventBusConfig config) {
    std::optional<Result<std::shared_ptr<bus::EventBus>, bus::AdapterError>> out;
    try {
        out.emplace(co_await bus::EventBus::create(std::move(config)));
    } catch (const std::bad_alloc&) {
        out.reset();
    }
    co_return out;
}

std::unique_ptr<QelObject> construct_qel(const pyb::args& args, const pyb::kwargs& kwargs) {
    Args a = match_args(kQelSpec, args, kwargs);
    // 1. Every argument converted in declaration order before anything else happens.
    auto num_shards = to_opt_u16(a[0]);
    auto ring_capacity = to_opt_u64(a[1]);
    auto backpressure = to_opt_str(a[2]);
    auto redis_url = to_opt_str(a[3]);
    auto redis_prefix = to_opt_str(a[4]);
    auto redis_pipeline = to_opt_u64(a[5]);
    auto redis_pool = to_opt_u64(a[6]);
    auto redis_connect_ms = to_opt_u64(a[7]);
    auto redis_command_ms = to_opt_u64(a[8]);
    auto redis_max_len = to_opt_u64(a[9]);
    auto jetstream_url = to_opt_str(a[10]);
    (void)to_opt_str(a[11]);
    (void)to_opt_u64(a[12]);
    (void)to_opt_u64(a[13]);
    (void)to_opt_i64(a[14]);
    (void)to_opt_i64(a[15]);
    (void)to_opt_u64(a[16]);
    (void)to_opt_u64(a[17]);
    auto bind_addr = to_opt_str(a[18]);
    auto peer_addr = to_opt_str(a[19]);
    auto psk = to_opt_str(a[20]);
    auto role = to_opt_str(a[21]);
    auto peer_public = to_opt_str(a[22]);
    auto secret_key = to_opt_str(a[23]);
    auto public_key = to_opt_str(a[24]);
    auto reliability = to_opt_str(a[25]);
    auto heartbeat_ms = to_opt_u64(a[26]);
    auto session_ms = to_opt_u64(a[27]);
    auto batched_io = to_opt_bool(a[28]);
    auto pool_size = to_opt_u64(a[29]);

    // 2. The object's own runtime.
    auto guard = RuntimeGuard::create();

    // 3-5. The configuration: the settings the arguments give, built by the bus's own reader, so
    // that every value not given keeps the default of its field.
    bus::BusSettings settings;
    settings.num_shards = num_shards;
    settings.ring_buffer_capacity = ring_capacity;
    if (backpressure) {
        settings.backpressure_mode = bus::backpressure_mode_named(*backpressure);
        if (!settings.backpressure_mode) raise_value_error("Invalid backpressure mode: " + *backpressure);
    }
    if (redis_url) {
        bus::RedisAdapterConfig rc = bus::RedisAdapterConfig::for_url(*redis_url);
        if (redis_prefix) rc.prefix = *redis_prefix;
        if (redis_pipeline) rc.pipeline_size = *redis_pipeline;
        rc.pool_size = redis_pool;
        if (redis_connect_ms) rc.connect_timeout = bus::Duration::from_millis(*redis_connect_ms);
        if (redis_command_ms) rc.command_timeout = bus::Duration::from_millis(*redis_command_ms);
        rc.max_stream_len = redis_max_len;
        settings.redis = std::move(rc);
    } else if (jetstream_url) {
        throw std::runtime_error("JetStream support not enabled. Rebuild with --features jetstream");
    } else if (bind_addr) {
        auto qc = std::make_shared<bus::QelAdapterConfig>();
        auto bind = platform::SocketAddr::parse(*bind_addr);
        if (!bind) raise_value_error("Invalid qel_bind_addr: " + bind.error().message);
        if (!peer_addr) raise_value_error("qel_peer_addr is required");
        auto peer = platform::SocketAddr::parse(*peer_addr);
        if (!peer) raise_value_error("Invalid qel_peer_addr: " + peer.error().message);
        qc->bind_addr = bind->to_string();
        qc->peer_addr = peer->to_string();
        if (!psk) raise_value_error("qel_psk is required");
        qc->psk = decode_key32(*psk, "qel_psk");
        if (!role) raise_value_error("qel_role is required");
        const auto named_role = bus::qel_role_named(*role);
        if (!named_role) raise_value_error("Invalid qel_role: " + *role + ". Use 'initiator' or 'responder'");
        qc->role = *named_role;
        if (qc->role == bus::QelAdapterConfig::Role::Initiator) {
            if (!peer_public) raise_value_error("qel_peer_public_key is required for initiator");
            qc->peer_static_pubkey = decode_key32(*peer_public, "qel_peer_public_key");
        } else {
            if (!secret_key) raise_value_error("qel_secret_key is required for responder");
            if (!public_key) raise_value_error("qel_public_key is required for responder");
            bus::QelAdapterConfig::StaticKeypair kp;
            kp.secret = decode_key32(*secret_key, "qel_secret_key");
            kp.public_key = decode_key32(*public_key, "qel_public_key");
            qc->static_keypair = kp;
        }
        if (reliability) {
            const auto named = bus::qel_reliability_named(*reliability);
            if (!named)
                raise_value_error("Invalid qel_reliability: " + *reliability + ". Use 'none', 'light', or 'full'");
            qc->reliability = *named;
        }
        if (heartbeat_ms) qc->heartbeat_interval = bus::Duration::from_millis(*heartbeat_ms);
        if (session_ms) qc->session_timeout = bus::Duration::from_millis(*session_ms);
        if (pool_size) qc->packet_pool_size = *pool_size;
        if (batched_io) qc->batched_io = *batched_io;
        settings.qel = std::move(qc);
    }

    // 6. Validation.
    auto config = bus::build_bus_config(std::move(settings));
    if (!config) raise_value_error("invalid configuration: " + config.error());
    check_ring_memory(*config);

    // 7. The bus, built on the object's runtime (the adapter's start-up may wait on the network, so
    // the lock is released meanwhile).
    auto created = blocking_wait(guard->handle(), create_task(std::move(*config)));
    if (!created) {
        release_guard(guard);
        PyErr_SetString(PyExc_MemoryError, kRingsTooLarge);
        throw pyb::error_already_set();
    }
    if (!*created) {
        std::string text = created->error().to_string();
        release_guard(guard);
        throw std::runtime_error(text);
    }
    return std::make_unique<QelObject>(std::move(**created), std::move(guard));
}

// ---- the ingest path -----------------------------------------------------------------------------
//
// Ingestion is the hot path of the class, so ingest_raw and ingest_raw_batch are plain vectorcall
// methods rather than pybind11 overloads (whose dispatch, argument tuples and result registration
// cost several times the bus's own work), and their IngestResult objects come from a free list. The
// frame's rules still hold on this path: an instance whose __init__ never ran is refused, a forked
// child is refused, and the bus is used as a holder of the slot lock (see with_bus).

namespace pd = pyb::detail;

PyTypeObject* g_ingest_result_type = nullptr;
destructor g_ingest_result_dealloc = nullptr;

// The value of a pybind11 instance of a single, final type; nullptr when its __init__ never ran.
void* instance_value(PyObject* o) {
    auto* inst = reinterpret_cast<pd::instance*>(o);
    if (inst->simple_layout) [[likely]]
        return inst->simple_holder_constructed ? inst->simple_value_holder[0] : nullptr;
    auto vh = inst->get_value_and_holder();
    return vh.holder_constructed() ? vh.value_ptr() : nullptr;
}

// IngestResult objects that went out of use, kept whole (registered, value constructed) for the next
// ingest; touched only with the interpreter lock held. Kept for the process, like the type.
constexpr size_t kResultPoolSize = 256;
PyObject* g_result_pool[kResultPoolSize];
size_t g_result_pool_size = 0;

void pooled_result_dealloc(PyObject* o) {
    auto* inst = reinterpret_cast<pd::instance*>(o);
    if (g_result_pool_size < kResultPoolSize && inst->simple_layout && inst->simple_holder_constructed &&
        inst->weakrefs == nullptr && interpreter_alive()) [[likely]] {
        g_result_pool[g_result_pool_size++] = o;  // keeps its type reference, as a live instance does
        return;
    }
    g_ingest_result_dealloc(o);
}

PyObject* new_ingest_result(const bus::IngestResult& r) {
    if (g_result_pool_size != 0) [[likely]] {
        PyObject* o = g_result_pool[--g_result_pool_size];
#if defined(Py_REF_DEBUG) || defined(Py_TRACE_REFS)
        _Py_NewReference(o);
#else
        Py_SET_REFCNT(o, 1);
#endif
        auto* v = static_cast<IngestResultValue*>(reinterpret_cast<pd::instance*>(o)->simple_value_holder[0]);
        *v = IngestResultValue{r.shard_id, r.timestamp};
        return o;
    }
    return pyb::cast(IngestResultValue{r.shard_id, r.timestamp}).release().ptr();
}

// The Qel object behind `self` (the method descriptor has checked its type), refused when its
// __init__ never ran or when this is a forked child.
QelObject& qel_self(PyObject* self) {
    void* v = instance_value(self);
    if (!v) throw pyb::type_error("'Qel' object is not initialised: Qel.__init__() was never called");
    return static_cast<QelObject*>(v)->enter();
}

// The one argument of a vectorcall method: positional without keywords is the fast path, anything
// else is matched with the interpreter's wording.
pyb::object one_arg(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames == nullptr && nargs == 1) return pyb::reinterpret_borrow<pyb::object>(args[0]);
    pyb::tuple positional(static_cast<size_t>(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        positional[static_cast<size_t>(i)] = pyb::reinterpret_borrow<pyb::object>(args[i]);
    pyb::dict keywords;
    const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nk; ++i)
        keywords[pyb::handle(PyTuple_GET_ITEM(kwnames, i))] = pyb::handle(args[nargs + i]);
    return match_args(spec, pyb::reinterpret_borrow<pyb::args>(positional),
                      pyb::reinterpret_borrow<pyb::kwargs>(keywords))[0];
}

// Runs a method body, turning a C++ exception into the Python exception pybind11 would raise.
template <class F>
PyObject* python_call(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        if (pd::apply_exception_translators(pd::get_local_internals().registered_exception_translators)) return nullptr;
        if (pd::apply_exception_translators(pd::get_internals().registered_exception_translators)) return nullptr;
        PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
        return nullptr;
    }
}

// The bus routes an event by the XXH3-64 hash (seed 0) of its bytes. The call into the shared
// library cost as much again as hashing a short event, so the hash is computed here with the
// library's inline form; the registration checks once that it agrees with the bus's own, and the
// bus's is used if it ever does not.
bool g_inline_hash = false;

bool inline_hash_agrees() {
    std::string text;
    for (size_t len : {0, 1, 3, 4, 8, 9, 16, 17, 64, 128, 129, 240, 241, 1000, 5000}) {
        text.resize(len);
        for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + (i * 7 + len) % 26);
        const Bytes b = Bytes::copy_from(std::string_view(text));
        if (XXH3_64bits(b.data(), b.size()) != bus::RawEvent::make(b).hash) return false;
    }
    return true;
}

// One event's bytes: a copy of the text, and its hash (taken from the text itself, so that it does not
// wait for the copy), made before the slot is looked at.
bus::RawEvent raw_event(QelObject& self, const char* data, size_t len) {
    Bytes copy = self.copier().copy(data, len);
    if (!g_inline_hash) [[unlikely]]
        return bus::RawEvent::make(std::move(copy));
    return bus::RawEvent{std::move(copy), XXH3_64bits(data, len)};
}

// Runs `push` on the bus as a holder of the slot lock. Ingestion never blocks (every back-pressure
// mode drops or refuses at once) and runs no Python code, so it keeps the interpreter lock for its
// whole run; with no shutdown holding or waiting for the slot, that is enough to keep the bus in its
// slot until the push has returned (a shutdown takes it out only with the interpreter lock held), and
// the lock's shared line is left alone. Otherwise the call waits as a reader, as every other call does.
template <class Push>
auto with_bus(QelObject& self, Push&& push) {
    if (self.slot_lock().no_writer()) return push(self.bus());
    StateLock::Shared hold(self.slot_lock());
    return push(self.bus());
}

bus::IngestResult ingest_event(QelObject& self, bus::RawEvent event) {
    auto r = with_bus(self, [&](bus::EventBus& b) { return b.ingest_raw(std::move(event)); });
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
}

// The UTF-8 bytes of a str, TypeError for anything else. An ASCII str holds them already, read here
// without a call into the interpreter; others are encoded (and cached) by PyUnicode_AsUTF8AndSize.
inline const char* utf8_of(pyb::handle h, Py_ssize_t& len) {
    PyObject* o = h.ptr();
    if (!PyUnicode_Check(o)) [[unlikely]]
        raise_downcast(h, "str");
    if (PyUnicode_IS_COMPACT_ASCII(o)) [[likely]] {
        len = PyUnicode_GET_LENGTH(o);
        return static_cast<const char*>(PyUnicode_DATA(o));
    }
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (!s) throw pyb::error_already_set();
    return s;
}

// One positional-or-keyword argument: the fast path of the hot methods.
pyb::object single_arg(const ArgSpec& spec, const pyb::args& args, const pyb::kwargs& kwargs) {
    if (kwargs.empty() && args.size() == 1) return pyb::reinterpret_borrow<pyb::object>(args[0]);
    return match_args(spec, args, kwargs)[0];
}

const ArgSpec kIngestSpec{"Qel.ingest()", {"event"}, 1};
const ArgSpec kIngestRawSpec{"Qel.ingest_raw()", {"json"}, 1};
const ArgSpec kIngestBatchSpec{"Qel.ingest_raw_batch()", {"events"}, 1};

PyObject* qel_ingest_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_call([&] {
        QelObject& q = qel_self(self);
        pyb::object matched;
        PyObject* j = nullptr;
        if (kwnames == nullptr && nargs == 1) {
            j = args[0];
        } else {
            matched = one_arg(kIngestRawSpec, args, nargs, kwnames);
            j = matched.ptr();
        }
        Py_ssize_t len = 0;
        const char* s = utf8_of(j, len);
        return new_ingest_result(ingest_event(q, raw_event(q, s, static_cast<size_t>(len))));
    });
}

PyObject* qel_ingest_raw_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_call([&]() -> PyObject* {
        QelObject& q = qel_self(self);
        pyb::object evs = one_arg(kIngestBatchSpec, args, nargs, kwnames);
        if (PyUnicode_Check(evs.ptr())) throw pyb::type_error("Can't extract `str` to `Vec`");
        if (!PySequence_Check(evs.ptr())) raise_downcast(evs, "Sequence");
        pyb::object fast = pyb::reinterpret_steal<pyb::object>(PySequence_Fast(evs.ptr(), "events"));
        if (!fast) throw pyb::error_already_set();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
        // Every element is checked before the bus sees any of them: each is copied and hashed as it
        // is read, into the object's copy blocks (a refused element leaves only unused copies behind).
        std::vector<bus::RawEvent> batch;
        batch.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_ssize_t len = 0;
            const char* s = utf8_of(items[i], len);
            batch.push_back(raw_event(q, s, static_cast<size_t>(len)));
        }
        const uint64_t accepted = with_bus(q, [&](bus::EventBus& b) { return b.ingest_batch(std::move(batch)); });
        return PyLong_FromUnsignedLongLong(accepted);
    });
}

PyMethodDef kIngestRawDef{
    "ingest_raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&qel_ingest_raw)),
    METH_FASTCALL | METH_KEYWORDS,
    "ingest_raw(self, /, json)\n--\n\ningest_raw(json: str) -> IngestResult\n\nIngest one string, stored unchanged."};
PyMethodDef kIngestRawBatchDef{
    "ingest_raw_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&qel_ingest_raw_batch)),
    METH_FASTCALL | METH_KEYWORDS,
    "ingest_raw_batch(self, /, events)\n--\n\ningest_raw_batch(events: Sequence[str]) -> int\n\n"
    "Ingest a list of strings; returns how many the bus accepted."};

void add_method(pyb::handle type, PyMethodDef& def) {
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), &def);
    if (!descr || PyObject_SetAttrString(type.ptr(), def.ml_name, descr) != 0) {
        Py_XDECREF(descr);
        throw pyb::error_already_set();
    }
    Py_DECREF(descr);
}
const ArgSpec kPollSpec{"Qel.poll()", {"limit", "cursor", "filter", "ordering"}, 1};
const ArgSpec kExitSpec{"Qel.__exit__()", {"_exc_type", "_exc_val", "_exc_tb"}, 0};

rt::Task<Result<bus::ConsumeResponse, bus::ConsumerError>> poll_task(std::shared_ptr<bus::EventBus> b,
                                                                     bus::ConsumeRequest req) {
    co_return co_await b->poll(std::move(req));
}

rt::Task<bus::AdapterResult> flush_task(std::shared_ptr<bus::EventBus> b) { co_return co_await b->flush(); }

// Shutdown and __exit__: exclusive for the whole wait, so it waits for the calls already running and
// later calls wait for it.
std::string shutdown_qel(QelObject& self) {
    StateLock::Exclusive hold(self.slot_lock());
    auto b = self.take_bus();
    if (!b) return {};
    self.copier() = EventCopier();  // nothing is copied for this bus any more: its spare blocks go
    auto r = blocking_wait(self.guard(), bus::EventBus::shutdown(std::move(b)), kOwnerName);
    return r ? std::string() : r.error().to_string();
}

std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

const char* kQelDoc =
    "Qel(num_shards=None, ring_buffer_capacity=None, backpressure_mode=None, redis_url=None, redis_prefix=None, "
    "redis_pipeline_size=None, redis_pool_size=None, redis_connect_timeout_ms=None, redis_command_timeout_ms=None, "
    "redis_max_stream_len=None, jetstream_url=None, jetstream_prefix=None, jetstream_connect_timeout_ms=None, "
    "jetstream_request_timeout_ms=None, jetstream_max_messages=None, jetstream_max_bytes=None, "
    "jetstream_max_age_ms=None, jetstream_replicas=None, qel_bind_addr=None, qel_peer_addr=None, qel_psk=None, "
    "qel_role=None, qel_peer_public_key=None, qel_secret_key=None, qel_public_key=None, qel_reliability=None, "
    "qel_heartbeat_interval_ms=None, qel_session_timeout_ms=None, qel_batched_io=None, qel_packet_pool_size=None)\n"
    "--\n\n"
    "High-performance event bus for Python.\n\n"
    "Example usage:\n"
    "```python\n"
    "from qel import Qel\n\n"
    "# Create a bus with four shards\n"
    "bus = Qel(num_shards=4)\n"
    "# Ingest one raw JSON text\n"
    "bus.ingest_raw('{\"token\": \"hello\"}')\n"
    "# Ingest one dict\n"
    "bus.ingest({\"token\": \"world\"})\n"
    "# Poll up to 100 events\n"
    "response = bus.poll(limit=100)\n"
    "# Print the raw text of each\n"
    "for event in response:\n"
    "    print(event.raw)\n"
    "# Shut the bus down\n"
    "bus.shutdown()\n"
    "```";

}  // namespace

void register_qel(Registrar& r) {
    pyb::module_& m = r.module();
    static constexpr const char* kRepr = "__repr__(self, /)\n--\n\n";

    pyb::class_<QelObject> qel(m, "Qel", kQelDoc, pyb::is_final());
    qel.def(pyb::init([](pyb::args a, pyb::kwargs k) { return construct_qel(a, k); }),
            "__init__(self, /, num_shards=None, ring_buffer_capacity=None, backpressure_mode=None, redis_url=None, "
            "redis_prefix=None, redis_pipeline_size=None, redis_pool_size=None, redis_connect_timeout_ms=None, "
            "redis_command_timeout_ms=None, redis_max_stream_len=None, jetstream_url=None, jetstream_prefix=None, "
            "jetstream_connect_timeout_ms=None, jetstream_request_timeout_ms=None, jetstream_max_messages=None, "
            "jetstream_max_bytes=None, jetstream_max_age_ms=None, jetstream_replicas=None, qel_bind_addr=None, "
            "qel_peer_addr=None, qel_psk=None, qel_role=None, qel_peer_public_key=None, qel_secret_key=None, "
            "qel_public_key=None, qel_reliability=None, qel_heartbeat_interval_ms=None, qel_session_timeout_ms=None, "
            "qel_batched_io=None, qel_packet_pool_size=None)\n--\n\n"
            "__init__(num_shards: int | None = None, ring_buffer_capacity: int | None = None, "
            "backpressure_mode: Literal['drop_newest', 'drop_oldest', 'fail_producer'] | None = None, "
            "redis_url: str | None = None, redis_prefix: str | None = None, redis_pipeline_size: int | None = None, "
            "redis_pool_size: int | None = None, redis_connect_timeout_ms: int | None = None, "
            "redis_command_timeout_ms: int | None = None, redis_max_stream_len: int | None = None, "
            "jetstream_url: str | None = None, jetstream_prefix: str | None = None, "
            "jetstream_connect_timeout_ms: int | None = None, jetstream_request_timeout_ms: int | None = None, "
            "jetstream_max_messages: int | None = None, jetstream_max_bytes: int | None = None, "
            "jetstream_max_age_ms: int | None = None, jetstream_replicas: int | None = None, "
            "qel_bind_addr: str | None = None, qel_peer_addr: str | None = None, qel_psk: str | None = None, "
            "qel_role: Literal['initiator', 'responder'] | None = None, qel_peer_public_key: str | None = None, "
            "qel_secret_key: str | None = None, qel_public_key: str | None = None, "
            "qel_reliability: Literal['none', 'light', 'full'] | None = None, "
            "qel_heartbeat_interval_ms: int | None = None, qel_session_timeout_ms: int | None = None, "
            "qel_batched_io: bool | None = None, qel_packet_pool_size: int | None = None) -> None\n\n"
            "Build the bus and start its adapter; blocks, with the interpreter lock released, while it starts.");
    qel.def(
        "ingest",
        [](QelObject& self, pyb::args a, pyb::kwargs k) {
        self.enter();
        pyb::object ev = single_arg(kIngestSpec, a, k);
        to_dict(ev);
        self.bus();  // a shut-down bus is reported before the event is serialised
        pyb::object text = pyb::module_::import("json").attr("dumps")(ev);
        Py_ssize_t len = 0;
        const char* s = utf8_of(text, len);
        return pyb::reinterpret_steal<pyb::object>(
            new_ingest_result(ingest_event(self, raw_event(self, s, static_cast<size_t>(len)))));
        },
        "ingest(self, /, event)\n--\n\ningest(event: dict[str, Any]) -> IngestResult\n\n"
        "Ingest a dict, serialised with the json module's defaults.");
    add_method(qel, kIngestRawDef);
    add_method(qel, kIngestRawBatchDef);
    qel.def(
        "poll",
        [](QelObject& self, pyb::args a, pyb::kwargs k) {
        self.enter();
        Args args = match_args(kPollSpec, a, k);
        bus::ConsumeRequest req;
        req.limit = to_u64(args[0]);
        req.cursor = to_opt_str(args[1]);
        auto filter = to_opt_str(args[2]);
        auto ordering = to_opt_str(args[3]);
        // Held for the whole call, so a shutdown waits for this poll and a poll never meets an
        // adapter being closed.
        StateLock::Shared hold(self.slot_lock());
        auto b = self.bus_ref();
        if (filter) {
            auto f = bus::Filter::from_text(*filter);
            if (!f) raise_value_error(f.error());
            req.filter = std::move(*f);
        }
        if (ordering) {
            if (*ordering == "none")
                req.ordering = bus::EventOrdering::None;
            else if (*ordering == "insertion_ts")
                req.ordering = bus::EventOrdering::InsertionTs;
            else
                raise_value_error("Invalid ordering: " + *ordering + ". Use 'none' or 'insertion_ts'");
        }
        auto r = blocking_wait(self.guard(), poll_task(std::move(b), std::move(req)), kOwnerName);
        if (!r) throw std::runtime_error(r.error().to_string());
        PollResponseValue out;
        out.events.reserve(r->events.size());
        for (auto& ev : r->events) {
            std::string_view raw(reinterpret_cast<const char*>(ev.raw.data()), ev.raw.size());
            bool utf8 = true;
            {
                PyObject* probe = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
                if (!probe) {
                    PyErr_Clear();
                    utf8 = false;
                }
                Py_XDECREF(probe);
            }
            out.events.push_back(StoredEventValue{std::move(ev.id), utf8 ? std::string(raw) : std::string(),
                                                  ev.insertion_ts, ev.shard_id});
        }
        out.next_id = std::move(r->next_id);
        out.has_more = r->has_more;
        return out;
        },
        "poll(self, /, limit, cursor=None, filter=None, ordering=None)\n--\n\n"
        "poll(limit: int, cursor: str | None = None, filter: str | None = None, "
        "ordering: Literal['none', 'insertion_ts'] | None = None) -> PollResponse\n\n"
        "Poll every shard from `cursor`; `filter` is a JSON filter, `ordering` 'none' or 'insertion_ts'.");
    qel.def(
        "flush",
        [](QelObject& self) {
        StateLock::Shared hold(self.enter().slot_lock());
        auto b = self.bus_ref();
        auto r = blocking_wait(self.guard(), flush_task(std::move(b)), kOwnerName);
        if (!r) throw std::runtime_error("flush: " + r.error().to_string());
        },
        "flush(self, /)\n--\n\nflush() -> None\n\nWait until everything ingested so far has reached the adapter.");
    qel.def(
        "shutdown",
        [](QelObject& self) {
        std::string err = shutdown_qel(self.enter());
        if (!err.empty()) throw std::runtime_error(err);
        },
        "shutdown(self, /)\n--\n\nshutdown() -> None\n\nStop the bus for good; a second call does nothing.");
    qel.def(
        "stats",
        [](QelObject& self) {
        StateLock::Shared hold(self.enter().slot_lock());
        auto s = self.bus().stats();
        return StatsValue{s.events_ingested, s.events_dropped, s.batches_dispatched};
        },
        "stats(self, /)\n--\n\nstats() -> Stats\n\nThe bus's global counters.");
    qel.def(
        "num_shards",
        [](QelObject& self) {
        StateLock::Shared hold(self.enter().slot_lock());
        return self.bus().num_shards();
        },
        "num_shards(self, /)\n--\n\nnum_shards() -> int\n\nThe number of shards.");
    qel.def(
        "__enter__", [](pyb::object self) { return self; }, "__enter__(self, /)\n--\n\nReturn the bus itself.");
    qel.def(
        "__exit__",
        [](QelObject& self, pyb::args a, pyb::kwargs k) {
        self.enter();
        Args args = match_args(kExitSpec, a, k);
        if (!args[0].is_none() && !PyType_Check(args[0].ptr())) raise_downcast(args[0], "type");
        std::string err = shutdown_qel(self);
        if (!err.empty()) throw std::runtime_error(err);
        return false;
        },
        "__exit__(self, /, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"
        "Shut the bus down. Returns False: an exception raised in the with block is never suppressed.");
    qel.def(
        "__repr__",
        [](QelObject& self) {
        StateLock::Shared hold(self.enter().slot_lock());
        return self.active() ? "Qel(active)" : "Qel(shutdown)";
        },
        kRepr);
    r.add_class("Qel", qel);

    pyb::class_<IngestResultValue> ir(m, "IngestResult", "Result of an ingestion operation.", pyb::is_final());
    ir.def_property_readonly(
        "shard_id", [](const IngestResultValue& v) { return v.shard_id; }, "int: the shard the event was placed in");
    ir.def_property_readonly(
        "timestamp", [](const IngestResultValue& v) { return v.timestamp; },
        "int: the event's insertion timestamp, strictly increasing within its shard");
    ir.def(
        "__repr__",
        [](const IngestResultValue& v) {
        return fmt::format("IngestResult(shard_id={}, timestamp={})", v.shard_id, v.timestamp);
        },
        kRepr);
    r.add_class("IngestResult", ir);
    g_inline_hash = inline_hash_agrees();
    g_ingest_result_type = reinterpret_cast<PyTypeObject*>(ir.ptr());
    g_ingest_result_dealloc = g_ingest_result_type->tp_dealloc;
    g_ingest_result_type->tp_dealloc = &pooled_result_dealloc;

    pyb::class_<StoredEventValue> se(m, "StoredEvent", "A stored event returned from polling.", pyb::is_final());
    se.def_property_readonly(
        "id", [](const StoredEventValue& v) { return v.id; }, "str: the event's id as the adapter reported it");
    se.def_property_readonly(
        "raw", [](const StoredEventValue& v) { return v.raw; },
        "str: the stored event text ('' when the stored bytes are not UTF-8)");
    se.def_property_readonly(
        "insertion_ts", [](const StoredEventValue& v) { return v.insertion_ts; },
        "int: the event's insertion timestamp in its shard");
    se.def_property_readonly(
        "shard_id", [](const StoredEventValue& v) { return v.shard_id; }, "int: the shard the event came from");
    se.def(
        "parse", [](const StoredEventValue& v) { return pyb::module_::import("json").attr("loads")(v.raw); },
        "parse(self, /)\n--\n\nparse() -> Any\n\nThe event read with json.loads.");
    se.def(
        "__repr__",
        [](const StoredEventValue& v) {
        return fmt::format("StoredEvent(id='{}', shard_id={}, insertion_ts={})", v.id, v.shard_id, v.insertion_ts);
        },
        kRepr);
    r.add_class("StoredEvent", se);

    // Iterates a copy of a page; returned by iterating a PollResponse, never added to the module.
    pyb::class_<EventIteratorValue> it(m, "EventIterator", pyb::is_final());
    it.def(
        "__iter__", [](pyb::object self) { return self; }, "__iter__(self, /)\n--\n\n");
    it.def(
        "__next__",
        [](EventIteratorValue& v) {
        if (v.pos >= v.events.size()) throw pyb::stop_iteration();
        return v.events[v.pos++];
        },
        "__next__(self, /)\n--\n\n");
    it.inc_ref();  // kept for the process: the module does not hold it
    if (pyb::hasattr(m, "EventIterator")) pyb::delattr(m, "EventIterator");

    pyb::class_<PollResponseValue> pr(m, "PollResponse", "Poll response containing events and cursor.",
                                      pyb::is_final());
    pr.def_property_readonly(
        "events",
        [](const PollResponseValue& v) {
        pyb::list out;
        for (const auto& e : v.events) out.append(pyb::cast(e));
        return out;
        },
        "list[StoredEvent]: the page's events, in page order");
    pr.def_property_readonly(
        "next_id", [](const PollResponseValue& v) { return v.next_id; },
        "str | None: the cursor to pass to the next poll");
    pr.def_property_readonly(
        "has_more", [](const PollResponseValue& v) { return v.has_more; },
        "bool: whether more events may be waiting after this page");
    pr.def(
        "__len__", [](const PollResponseValue& v) { return v.events.size(); },
        "__len__(self, /)\n--\n\nThe number of events in the page.");
    pr.def(
        "__iter__",
        [](const PollResponseValue& v) {
        return EventIteratorValue{v.events, 0};
        },
        "__iter__(self, /)\n--\n\nIterate over the page's events.");
    pr.def(
        "__repr__",
        [](const PollResponseValue& v) {
        return fmt::format("PollResponse(events=[...{}], next_id={}, has_more={})", v.events.size(),
                           v.next_id ? "Some(" + debug_quoted(*v.next_id) + ")" : std::string("None"),
                           v.has_more ? "true" : "false");
        },
        kRepr);
    r.add_class("PollResponse", pr);

    pyb::class_<StatsValue> st(m, "Stats", "Ingestion statistics.", pyb::is_final());
    st.def_property_readonly(
        "events_ingested", [](const StatsValue& v) { return v.events_ingested; }, "int: events accepted by the shards");
    st.def_property_readonly(
        "events_dropped", [](const StatsValue& v) { return v.events_dropped; },
        "int: events dropped (back-pressure, or still queued when the bus was released)");
    st.def_property_readonly(
        "batches_dispatched", [](const StatsValue& v) { return v.batches_dispatched; },
        "int: batches handed to the adapter");
    st.def(
        "__repr__",
        [](const StatsValue& v) {
        return fmt::format("Stats(events_ingested={}, events_dropped={}, batches_dispatched={})", v.events_ingested,
                           v.events_dropped, v.batches_dispatched);
        },
        kRepr);
    r.add_class("Stats", st);
}

// A StoredEvent for the other binding files (the mesh node's polls).
pyb::object new_stored_event(std::string id, std::string raw, uint64_t insertion_ts, uint16_t shard_id) {
    return pyb::cast(StoredEventValue{std::move(id), std::move(raw), insertion_ts, shard_id});
}

}  // namespace qel::py
