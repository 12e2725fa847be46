// Redex (the node's RedEX manager: named append-only event-log files, in memory or under a directory,
// with optional replication over a mesh), RedexFile (one channel's file: append, atomic batches,
// range reads, sync, close, length, live tails), AsyncRedexFile (the same file with an awaitable
// tail), the tail iterators RedexTailIter and AsyncRedexTailIter, and RedexEvent (one event copied
// out of a file).
//
// Every method but the tails runs on the calling thread with the interpreter lock held and waits on
// no runtime. Core failures raise RedexError with the method's prefix.
//
// A tail is the file's tail stream behind the module's live-iterator state (boundary/watch_iter.hpp):
// the retained events from the start sequence, then every live append. The file's "file closed"
// ends it quietly; any other error (a reader that fell too far behind) is raised once as RedexError
// "tail: <text>" and ends it.

#include <fmt/format.h>

#include <filesystem>
#include <limits>

#include "base/json.hpp"
#include "boundary/registry.hpp"
#include "boundary/watch_iter.hpp"
#include "dataforts/greedy/install.hpp"
#include "dataforts/greedy/runtime.hpp"
#include "mesh/zere_frame.hpp"
#include "redex/config.hpp"
#include "redex/config_reader.hpp"
#include "redex/file.hpp"
#include "redex/gravity.hpp"
#include "redex/manager.hpp"
#include "services/redex.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::py {

namespace {

using redex::FsyncPolicy;
using redex::PlacementStrategy;
using redex::ReplicationConfig;
using redex::UnderCapacityPolicy;

[[noreturn]] void redex_error(const std::string& text) { raise_exception("RedexError", text); }

struct RedexFileObject {
    std::shared_ptr<redex::RedexFile> file;
};

struct AsyncRedexFileObject {
    std::shared_ptr<redex::RedexFile> file;
};

// ---- tails ---------------------------------------------------------------------------------------

using TailState = WatchIterState<redex::TailItem>;

// The file's tail stream as the iterators see it: "file closed" is the end; another error is handed
// on once, and the subscription is dropped with it.
class TailStream final : public ItemStream<redex::TailItem> {
public:
    explicit TailStream(redex::TailReceiver rx) : rx_(std::move(rx)) {}
    rt::Task<std::optional<redex::TailItem>> next() override {
        if (!rx_) co_return std::nullopt;
        auto receiving = rx_->recv();
        std::optional<redex::TailItem> item = co_await std::move(receiving);
        if (!item || item->has_value()) co_return item;
        rx_.reset();
        if (item->error().kind == redex::RedexError::Kind::Closed) co_return std::nullopt;
        co_return item;
    }

private:
    std::optional<redex::TailReceiver> rx_;
};

std::shared_ptr<TailState> open_tail(const std::shared_ptr<redex::RedexFile>& file, uint64_t from_seq) {
    return std::make_shared<TailState>(std::make_unique<TailStream>(file->tail(from_seq)));
}

struct RedexTailIterObject {
    std::shared_ptr<TailState> state;
    rt::RuntimeHandle runtime;
};

struct AsyncRedexTailIterObject {
    std::shared_ptr<TailState> state;
};

struct RedexEventObject {
    uint64_t seq = 0;
    std::string payload;
    uint32_t checksum = 0;  // low 28 bits
    bool is_inline = false;
};

RedexEventObject event_of(const redex::RedexEvent& e) {
    auto sv = e.payload.as_string_view();
    return RedexEventObject{e.seq(), std::string(sv), e.entry.checksum(), e.entry.is_inline()};
}

// A tail item for Python: the event, or RedexError "tail: <text>".
pyb::object tail_item_to_python(const redex::TailItem& item) {
    if (!item) redex_error("tail: " + item.error().to_string());
    return pyb::cast(event_of(*item));
}

const ArgSpec kNewSpec{"Redex()", {"persistent_dir"}, 0};
const ArgSpec kOpenSpec{"Redex.open_file()",
                        {"name", "persistent", "fsync_every_n", "fsync_interval_ms", "retention_max_events",
                         "retention_max_bytes", "retention_max_age_ms", "replication", "replication_factor",
                         "replication_heartbeat_ms", "replication_placement", "replication_pinned_nodes",
                         "replication_leader_pinned", "replication_on_under_capacity", "replication_budget_fraction"},
                        1};
const ArgSpec kEnableReplicationSpec{"Redex.enable_replication()", {"mesh"}, 1};
const ArgSpec kAppendSpec{"RedexFile.append()", {"payload"}, 1};
const ArgSpec kAppendBatchSpec{"RedexFile.append_batch()", {"payloads"}, 1};
const ArgSpec kReadRangeSpec{"RedexFile.read_range()", {"start", "end"}, 2};
const ArgSpec kTailSpec{"RedexFile.tail()", {"from_seq"}, 0};
const ArgSpec kAsyncNewSpec{"AsyncRedexFile()", {"file"}, 1};
const ArgSpec kAsyncAppendSpec{"AsyncRedexFile.append()", {"payload"}, 1};
const ArgSpec kAsyncAppendBatchSpec{"AsyncRedexFile.append_batch()", {"payloads"}, 1};
const ArgSpec kAsyncReadRangeSpec{"AsyncRedexFile.read_range()", {"start", "end"}, 2};
const ArgSpec kAsyncTailSpec{"AsyncRedexFile.tail()", {"from_seq"}, 0};

uint64_t from_seq_arg(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    // Omitted means 0; None is refused like any other non-integer.
    if (!given(a, k, 0, "from_seq")) return 0;
    return convert_arg("from_seq", [&] { return to_u64(args[0]); });
}

// The members RedexFile and AsyncRedexFile share, on the core file.
uint64_t file_append(const std::shared_ptr<redex::RedexFile>& file, const ArgSpec& spec, const pyb::args& a,
                     const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    pyb::bytes payload = convert_arg("payload", [&] { return to_bytes(args[0]); });
    char* data = nullptr;
    Py_ssize_t n = 0;
    PyBytes_AsStringAndSize(payload.ptr(), &data, &n);
    // Released: a replicated file's append may wait for its first leader, and Ctrl-C ends that wait
    // (nothing written) with KeyboardInterrupt alone.
    std::optional<Result<uint64_t, redex::RedexError>> seq;
    {
        ReleasedLock released;
        SignalPoll interrupted(released);
        seq.emplace(
            file->append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n)),
                         std::ref(interrupted)));
        released.retake();
        released.raise_if_interrupted();
    }
    if (!*seq) redex_error("append: " + seq->error().to_string());
    return **seq;
}

pyb::object file_append_batch(const std::shared_ptr<redex::RedexFile>& file, const ArgSpec& spec, const pyb::args& a,
                              const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    std::vector<Bytes> payloads = convert_arg("payloads", [&] { return to_payload_list(args[0]); });
    if (file->is_closed()) redex_error("append_batch: file closed");
    if (payloads.empty()) return pyb::none();
    std::optional<Result<std::optional<uint64_t>, redex::RedexError>> first;
    {
        ReleasedLock released;  // as in append
        SignalPoll interrupted(released);
        first.emplace(file->append_batch(std::span<const Bytes>(payloads), std::nullopt, std::ref(interrupted)));
        released.retake();
        released.raise_if_interrupted();
    }
    if (!*first) redex_error("append_batch: " + first->error().to_string());
    if (!**first) return pyb::none();
    return pyb::int_(***first);
}

pyb::list file_read_range(const std::shared_ptr<redex::RedexFile>& file, const ArgSpec& spec, const pyb::args& a,
                          const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    uint64_t start = convert_arg("start", [&] { return to_u64(args[0]); });
    uint64_t end = convert_arg("end", [&] { return to_u64(args[1]); });
    // As in the C face: a replicated channel's outside reader whose copy differs reads nothing, and one
    // reads only the prefix it checked.
    if (auto stale = file->stale_copy_error()) redex_error("read_range: " + stale->to_string());
    pyb::list out;
    for (const auto& e : file->read_range(start, file->checked_read_end(end))) out.append(pyb::cast(event_of(e)));
    return out;
}

void file_sync(const std::shared_ptr<redex::RedexFile>& file) {
    if (!file->is_persistent()) return;
    auto r = file->sync();
    if (!r) redex_error("sync: " + r.error().to_string());
}

void file_close(const std::shared_ptr<redex::RedexFile>& file) {
    auto r = file->close();
    if (!r) redex_error("close: " + r.error().to_string());
}

rt::Task<std::shared_ptr<TailState>> open_tail_task(std::shared_ptr<redex::RedexFile> file, uint64_t from_seq) {
    std::shared_ptr<TailState> st = open_tail(file, from_seq);
    file.reset();
    co_return st;
}

std::optional<uint64_t> opt_u64(const Args& a, size_t i, const char* name) {
    return opt_arg<uint64_t>(name, a[i], [](const pyb::object& v) { return to_u64(v); });
}

// The settings of open_file, converted in parameter order.
struct OpenArgs {
    std::string name;
    std::optional<bool> persistent;
    std::optional<uint64_t> every_n, interval_ms, max_events, max_bytes, max_age_ms;
    bool replication = false;
    std::optional<uint64_t> factor, heartbeat_ms;
    std::optional<std::string> placement;
    std::optional<std::vector<uint64_t>> pinned;
    std::optional<uint64_t> leader;
    std::optional<std::string> on_under_capacity;
    std::optional<double> budget_fraction;
};

OpenArgs open_args(const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args_kwonly(kOpenSpec, 1, a, k);
    OpenArgs o;
    o.name = convert_arg("name", [&] { return to_str(args[0]); });
    if (!is_none(args[1])) o.persistent = convert_arg("persistent", [&] { return to_bool(args[1]); });
    o.every_n = opt_u64(args, 2, "fsync_every_n");
    o.interval_ms = opt_u64(args, 3, "fsync_interval_ms");
    o.max_events = opt_u64(args, 4, "retention_max_events");
    o.max_bytes = opt_u64(args, 5, "retention_max_bytes");
    o.max_age_ms = opt_u64(args, 6, "retention_max_age_ms");
    o.replication = is_none(args[7]) ? false : convert_arg("replication", [&] { return to_bool(args[7]); });
    o.factor =
        opt_arg<uint64_t>("replication_factor", args[8], [](const pyb::object& v) { return uint64_t{to_u32(v)}; });
    o.heartbeat_ms = opt_u64(args, 9, "replication_heartbeat_ms");
    o.placement =
        opt_arg<std::string>("replication_placement", args[10], [](const pyb::object& v) { return to_str(v); });
    o.pinned = opt_arg<std::vector<uint64_t>>("replication_pinned_nodes", args[11], [](const pyb::object& v) {
        return convert_items<uint64_t>(v, [](pyb::handle h) { return to_u64(h); });
    });
    o.leader = opt_u64(args, 12, "replication_leader_pinned");
    o.on_under_capacity =
        opt_arg<std::string>("replication_on_under_capacity", args[13], [](const pyb::object& v) { return to_str(v); });
    o.budget_fraction = opt_arg<double>("replication_budget_fraction", args[14], [](const pyb::object& v) {
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();
        return d;
    });
    return o;
}

std::string quoted(const std::string& s) { return json_quote(s); }

// The refusals of the shared configuration builder, in this class's words.
[[noreturn]] void file_config_error(const redex::FileConfigRefusal& r) {
    using K = redex::FileConfigRefusal::Kind;
    switch (r.kind) {
        case K::FsyncBothGiven: redex_error("fsync_every_n and fsync_interval_ms are mutually exclusive");
        case K::FsyncEveryNZero: redex_error("fsync_every_n must be > 0");
        case K::FsyncIntervalZero: redex_error("fsync_interval_ms must be > 0");
        case K::FactorAboveU8: redex_error(fmt::format("replication_factor must fit in u8 (got {})", r.value));
        case K::PinnedNodesMissing:
            redex_error("replication_pinned_nodes required when replication_placement = 'pinned'");
        case K::PinnedNodesEmpty:
            redex_error("replication_pinned_nodes must be non-empty when replication_placement = 'pinned'");
        case K::LeaderNotPinned:
            redex_error(fmt::format("replication_leader_pinned {} is not in replication_pinned_nodes", r.value));
        case K::UnknownPlacement:
            redex_error("unknown replication_placement " + quoted(r.word) +
                        "; expected 'standard', 'pinned', or 'colocation_strict'");
        case K::UnknownUnderCapacity:
            redex_error("unknown replication_on_under_capacity " + quoted(r.word) +
                        "; expected 'withdraw' or 'evict_oldest'");
        case K::Invalid: break;
    }
    redex_error("replication config invalid: " + r.word);
}

// The keyword arguments through the configuration builder the C export's record reader also uses.
redex::RedexFileConfig file_config(const OpenArgs& o) {
    redex::FileConfigInput in;
    in.persistent = o.persistent;
    in.fsync_every_n = o.every_n;
    in.fsync_interval_ms = o.interval_ms;
    in.retention_max_events = o.max_events;
    in.retention_max_bytes = o.max_bytes;
    in.retention_max_age_ms = o.max_age_ms;
    if (o.replication) {
        in.replication = redex::ReplicationInput{o.factor, o.heartbeat_ms,      o.placement,      o.pinned,
                                                 o.leader, o.on_under_capacity, o.budget_fraction};
    }
    auto c = redex::file_config_from(in);
    if (!c) file_config_error(c.error());
    if (!o.replication) {
        const std::pair<bool, const char*> given[] = {
            {o.factor.has_value(), "replication_factor"},
            {o.heartbeat_ms.has_value(), "replication_heartbeat_ms"},
            {o.placement.has_value(), "replication_placement"},
            {o.pinned.has_value(), "replication_pinned_nodes"},
            {o.leader.has_value(), "replication_leader_pinned"},
            {o.on_under_capacity.has_value(), "replication_on_under_capacity"},
            {o.budget_fraction.has_value(), "replication_budget_fraction"},
        };
        for (auto [present, name] : given)
            if (present)
                redex_error(
                    fmt::format("replication: {} specified without replication=True; set replication=True to "
                                "opt the channel in, or remove the kwarg",
                                name));
    }
    return std::move(*c);
}

// ---- greedy caching and data gravity --------------------------------------------------------------

const ArgSpec kGreedySpec{
    "Redex.enable_greedy_dataforts()",
    {"mesh", "scopes", "proximity_max_rtt_ms", "per_channel_cap_bytes", "total_cap_bytes", "bandwidth_budget_fraction",
     "nic_peak_bytes_per_s", "observer_inflight_cap", "intent_match", "colocation_policy"},
    1};
const ArgSpec kGravitySpec{"Redex.enable_gravity_for_greedy()",
                           {"mesh", "tick_interval_ms", "enabled", "emit_threshold_ratio", "decay_half_life_secs",
                            "normalization_reference_rate"},
                           1};

std::shared_ptr<zere::node::ZereNode> mesh_node_arg(const pyb::object& v) {
    if (!pyb::isinstance<ZereObject>(v)) convert_arg("mesh", [&] { raise_downcast(v, "QelZere"); });
    ZereObject& z = v.cast<ZereObject&>();
    SharedBorrow hold(z);
    return live_node(z);
}

double float_arg(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] {
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();
        return d;
    });
}

void enable_greedy(RedexObject& self, const pyb::args& a, const pyb::kwargs& k) {
    namespace g = dataforts::greedy;
    Args args = match_args_kwonly(kGreedySpec, 1, a, k);
    auto node = mesh_node_arg(args[0]);
    g::GreedyConfig c;
    if (!is_none(args[1])) c.scopes = convert_arg("scopes", [&] { return to_str_list(args[1]); });
    if (!is_none(args[2]))
        c.set_proximity_max_rtt_ms(convert_arg("proximity_max_rtt_ms", [&] { return to_u64(args[2]); }));
    if (!is_none(args[3]))
        c.per_channel_cap_bytes = convert_arg("per_channel_cap_bytes", [&] { return to_u64(args[3]); });
    if (!is_none(args[4])) c.total_cap_bytes = convert_arg("total_cap_bytes", [&] { return to_u64(args[4]); });
    if (!is_none(args[5]))
        c.bandwidth_budget_fraction = static_cast<float>(float_arg(args[5], "bandwidth_budget_fraction"));
    if (!is_none(args[6]))
        c.nic_peak_bytes_per_s = convert_arg("nic_peak_bytes_per_s", [&] { return to_u64(args[6]); });
    if (!is_none(args[7]))
        c.set_observer_inflight_cap(convert_arg("observer_inflight_cap", [&] { return to_u64(args[7]); }));
    if (!is_none(args[8])) {
        const std::string text = convert_arg("intent_match", [&] { return to_str(args[8]); });
        auto parsed = g::parse_intent_match(text);
        if (!parsed)
            redex_error(
                fmt::format("greedy intent_match {} unknown (expected disabled, any_of_local_capabilities, "
                            "strict)",
                            quoted_escaped(text)));
        c.intent_match = *parsed;
    }
    if (!is_none(args[9])) {
        const std::string text = convert_arg("colocation_policy", [&] { return to_str(args[9]); });
        auto parsed = g::parse_colocation_policy(text);
        if (!parsed)
            redex_error(
                fmt::format("greedy colocation_policy {} unknown (expected ignore, soft_preference, "
                            "strict_required)",
                            quoted_escaped(text)));
        c.colocation_policy = *parsed;
    }
    auto r = g::enable_greedy_dataforts(self.manager, std::move(node), std::move(c));
    if (!r) redex_error("greedy config invalid: " + r.error().to_string());
}

void enable_gravity(RedexObject& self, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args_kwonly(kGravitySpec, 1, a, k);
    auto node = mesh_node_arg(args[0]);
    uint64_t tick = redex::kDefaultGravityTickMs;
    if (!is_none(args[1])) tick = convert_arg("tick_interval_ms", [&] { return to_u64(args[1]); });
    redex::GravityConfig c;
    if (given(a, k, 2, "enabled")) c.enabled = convert_arg("enabled", [&] { return to_bool(args[2]); });
    if (!is_none(args[3])) c.emit_threshold_ratio = static_cast<float>(float_arg(args[3], "emit_threshold_ratio"));
    if (!is_none(args[4]))
        c.decay_half_life = std::chrono::seconds(convert_arg("decay_half_life_secs", [&] { return to_u64(args[4]); }));
    if (!is_none(args[5]))
        c.normalization_reference_rate = static_cast<float>(float_arg(args[5], "normalization_reference_rate"));
    auto r = dataforts::greedy::enable_gravity_for_greedy(*self.manager, *node, c, tick);
    if (!r) redex_error("gravity invalid: " + r.error().to_string());
}

}  // namespace

std::shared_ptr<redex::Redex> extract_redex_arg(pyb::handle h, const char* name) {
    if (!pyb::isinstance<RedexObject>(h)) convert_arg(name, [&] { raise_downcast(h, "Redex"); });
    return h.cast<RedexObject&>().manager;
}

void register_redex(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<RedexObject> cls(
        m, "Redex",
        "Redex(persistent_dir=None)\n--\n\n"
        "The local RedEX manager: one handle shared by all adapters on the node. Without a directory its\n"
        "files live in memory only; with one, persistent files are written under\n"
        "<persistent_dir>/<channel path>/ and replayed when opened again.",
        pyb::is_final());
    cls.def(pyb::init([](pyb::args a, pyb::kwargs k) {
                Args args = match_args(kNewSpec, a, k);
                auto obj = std::make_unique<RedexObject>();
                obj->dir = convert_arg("persistent_dir", [&] { return to_opt_str(args[0]); });
                obj->manager = obj->dir ? redex::Redex::with_persistent_dir(std::filesystem::path(*obj->dir))
                                        : redex::Redex::create();
                return obj;
            }),
            "__init__(self, /, persistent_dir=None)\n--\n\n"
            "A manager whose persistent files live under persistent_dir (nothing is created until a file is\n"
            "opened); without one, a memory-only manager.");
    cls.def("__repr__", [](RedexObject& self) {
        return self.dir ? "Redex(persistent_dir=" + json_quote(*self.dir) + ")" : std::string("Redex(local)");
    });
    cls.def(
        "open_file",
        [](RedexObject& self, pyb::args a, pyb::kwargs k) {
        OpenArgs o = open_args(a, k);
        auto name = zere::channel::ChannelName::make(o.name);
        if (!name) redex_error(name.error().to_string());
        redex::RedexFileConfig config = file_config(o);
        auto file = self.manager->open_file(*name, std::move(config));
        if (!file) redex_error("open_file: " + file.error().to_string());
        auto obj = std::make_unique<RedexFileObject>();
        obj->file = std::move(*file);
        return obj;
        },
        "open_file(self, /, name, *, persistent=False, fsync_every_n=None, fsync_interval_ms=None, "
        "retention_max_events=None, retention_max_bytes=None, retention_max_age_ms=None, replication=False, "
        "replication_factor=None, replication_heartbeat_ms=None, replication_placement=None, "
        "replication_pinned_nodes=None, replication_leader_pinned=None, replication_on_under_capacity=None, "
        "replication_budget_fraction=None)\n--\n\n"
        "The RedEX file of channel `name`. Repeated calls with one name give the same file; its settings\n"
        "are those of the first open. persistent=True needs a manager built with a directory. The fsync\n"
        "keywords exclude each other; with neither, appends never fsync (close() and sync() still do).\n"
        "replication=True needs enable_replication first. Under the default placement ('standard') the\n"
        "members are the replication_factor smallest node ids among this node and its connected peers,\n"
        "chosen at the open (which raises naming what is missing when they cannot be met) and acted on\n"
        "once every member holds the same list: appends raise naming the lists when members disagree,\n"
        "and a node outside the list opens as an outside reader: it appends nothing and its file takes\n"
        "in the members' committed entries. Only the elected leader\n"
        "appends, and an append made before an election waits up to ten heartbeats for one. The\n"
        "retention limits (retention_max_events,\n"
        "retention_max_bytes, retention_max_age_ms) are stored with the file but applied only by a\n"
        "replicated file's evict-oldest reaction (replication_on_under_capacity='evict_oldest'); a\n"
        "file without replication keeps every entry whatever they say.");
    cls.def(
        "enable_replication",
        [](RedexObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kEnableReplicationSpec, a, k);
        if (!pyb::isinstance<ZereObject>(args[0])) convert_arg("mesh", [&] { raise_downcast(args[0], "QelZere"); });
        ZereObject& z = args[0].cast<ZereObject&>();
        SharedBorrow hold(z);
        self.manager->enable_replication(live_node(z));
        },
        "enable_replication(self, /, mesh)\n--\n\n"
        "Wire the manager to the mesh's node once: files opened with replication=True then replicate.");
    cls.def(
        "replication_runtime_count", [](RedexObject& self) { return self.manager->replication_runtime_count(); },
        "replication_runtime_count(self, /)\n--\n\nThe per-channel replication runtimes (0 without "
        "replication).");
    cls.def(
        "replication_prometheus_text", [](RedexObject& self) { return self.manager->replication_prometheus_text(); },
        "replication_prometheus_text(self, /)\n--\n\nThe replication metrics as Prometheus text (empty "
        "without replication).");
    cls.def(
        "enable_greedy_dataforts", [](RedexObject& self, pyb::args a, pyb::kwargs k) { enable_greedy(self, a, k); },
        "enable_greedy_dataforts(self, /, mesh, *, scopes=None, proximity_max_rtt_ms=None, "
        "per_channel_cap_bytes=None, total_cap_bytes=None, bandwidth_budget_fraction=None, "
        "nic_peak_bytes_per_s=None, observer_inflight_cap=None, intent_match=None, colocation_policy=None)\n--\n\n"
        "Install greedy DataForts caching on the mesh's node: chains other nodes announce are cached in\n"
        "per-channel files of this manager (at most per_channel_cap_bytes each, at least 1 MiB;\n"
        "total_cap_bytes in all), within bandwidth_budget_fraction of the network peak. intent_match is\n"
        "\"disabled\", \"any_of_local_capabilities\" or \"strict\"; colocation_policy \"ignore\",\n"
        "\"soft_preference\" or \"strict_required\". Once installed, later calls change nothing (disable\n"
        "first to reconfigure). RedexError \"greedy config invalid: ...\" for a refused setting.");
    cls.def(
        "disable_greedy_dataforts",
        [](RedexObject& self) { dataforts::greedy::disable_greedy_dataforts(*self.manager); },
        "disable_greedy_dataforts(self, /)\n--\n\nRemove greedy caching (and its gravity layer); nothing when "
        "it is not installed.");
    cls.def(
        "greedy_cached_channel_count",
        [](RedexObject& self) -> uint64_t {
            auto rt = dataforts::greedy::installed_greedy_runtime(*self.manager);
            return rt ? rt->cached_channel_count() : 0;
        },
        "greedy_cached_channel_count(self, /)\n--\n\nThe channels in the greedy cache (0 without greedy).");
    cls.def(
        "greedy_prometheus_text",
        [](RedexObject& self) -> std::string {
            auto rt = dataforts::greedy::installed_greedy_runtime(*self.manager);
            return rt ? rt->metrics().prometheus_text() : std::string();
        },
        "greedy_prometheus_text(self, /)\n--\n\nThe greedy metrics as Prometheus text (empty without greedy).");
    cls.def(
        "enable_gravity_for_greedy", [](RedexObject& self, pyb::args a, pyb::kwargs k) { enable_gravity(self, a, k); },
        "enable_gravity_for_greedy(self, /, mesh, *, tick_interval_ms=500, enabled=True, "
        "emit_threshold_ratio=None, decay_half_life_secs=None, normalization_reference_rate=None)\n--\n\n"
        "Add data gravity to the installed greedy caching: heat counters of the cached chains, published\n"
        "through the node's heat tags once per tick. RedexError \"gravity invalid: ...\" for a refused\n"
        "setting (emit_threshold_ratio in [1.01, 10]) or without greedy.");
    cls.def(
        "disable_gravity_for_greedy", [](RedexObject& self) { self.manager->disable_gravity_for_greedy(); },
        "disable_gravity_for_greedy(self, /)\n--\n\nStop the gravity tick; greedy caching keeps running.");
    r.add_class("Redex", cls);

    pyb::class_<RedexFileObject> fc(
        m, "RedexFile",
        "A raw RedEX file handle (the append-only log of one channel); cheap to share, every holder of\n"
        "one channel sees the same file.",
        pyb::is_final());
    fc.def(
        "append",
        [](RedexFileObject& self, pyb::args a, pyb::kwargs k) { return file_append(self.file, kAppendSpec, a, k); },
        "append(self, /, payload)\n--\n\nAppend one payload (bytes); returns its sequence number.\n\n"
        "Retrying on a replicated file: an append that raised wrote nothing (refused as not leader, no\n"
        "leader elected in time, file closed), so it may be retried here or on the member that leads.\n"
        "One that returned is in this leader's log but not yet known to be on a majority; do not append\n"
        "it again. Where the outcome is unknown (the call was cut off), give each write a unique id in\n"
        "its payload and, before retrying, read the leader's log from the last sequence you saw\n"
        "(read_range) for that id. The C++ API appends under a write id instead (ReplicationRuntime::\n"
        "append_once): a write retried with its id on any member is committed once.");
    fc.def(
        "append_batch",
        [](RedexFileObject& self, pyb::args a, pyb::kwargs k) {
        return file_append_batch(self.file, kAppendBatchSpec, a, k);
        },
        "append_batch(self, /, payloads)\n--\n\nAppend the payloads atomically with consecutive sequence numbers; "
        "returns the\nfirst one, or None for an empty list (nothing written). Retries: as for append(); the\n"
        "batch is written whole or not at all.");
    fc.def(
        "read_range",
        [](RedexFileObject& self, pyb::args a, pyb::kwargs k) {
        return file_read_range(self.file, kReadRangeSpec, a, k);
        },
        "read_range(self, /, start, end)\n--\n\nThe retained events with start <= seq < end, in order (evicted "
        "ones are skipped).\nRaises RedexError on a replicated channel read outside its member list once this "
        "node's copy\nis known to differ from the members' log.");
    fc.def(
        "sync", [](RedexFileObject& self) { file_sync(self.file); },
        "sync(self, /)\n--\n\nFsync the file now, whatever its fsync policy (nothing on a file held in memory).");
    fc.def(
        "close", [](RedexFileObject& self) { file_close(self.file); },
        "close(self, /)\n--\n\nClose the file for every holder (the first call syncs a persistent file);\n"
        "outstanding tails end with StopIteration once they have delivered what they hold.");
    fc.def(
        "tail",
        [](RedexFileObject& self, pyb::args a, pyb::kwargs k) {
        const uint64_t from_seq = from_seq_arg(kTailSpec, a, k);
        rt::RuntimeHandle runtime = redex::redex_runtime();
        std::shared_ptr<TailState> st;
        {
            // Queuing the backfill copies up to the tail buffer's worth of payloads.
            ReleasedLock released;
            st = open_tail(self.file, from_seq);
            released.retake();
        }
        return RedexTailIterObject{std::move(st), std::move(runtime)};
        },
        "tail(self, /, from_seq=0)\n--\n\nA live tail: yields the events with seq >= from_seq, the retained ones "
        "first (in one\natomic backfill), then every live append. Stop early with the iterator's close(); it\n"
        "ends with StopIteration when the file closes. A backfill larger than the tail buffer\n(1024 events), or a "
        "start the file no longer retains, raises RedexError at the first step.");
    fc.def("__len__", [](RedexFileObject& self) { return self.file->len(); });
    r.add_class("RedexFile", fc);

    pyb::class_<RedexTailIterObject> ti(
        m, "RedexTailIter",
        "Sync Python iterator over a live `RedexFile.tail()`.\n\n"
        "Async equivalent: :class:`AsyncRedexTailIter` — PEP 525 async\niterator with the same yield shape.",
        pyb::is_final());
    ti.def(
        "__iter__", [](pyb::object self) { return self; }, "__iter__(self, /)\n--\n\n");
    ti.def(
        "__next__",
        [](RedexTailIterObject& self) {
        std::shared_ptr<TailState> st = self.state;
        std::optional<redex::TailItem> item = blocking_next(st, self.runtime);
        if (!item) raise_stop_iteration();
        return tail_item_to_python(*item);
        },
        "__next__(self, /)\n--\n\n");
    ti.def(
        "close", [](RedexTailIterObject& self) { self.state->close(); },
        "close(self, /)\n--\n\nTerminate the iterator. Subsequent `__next__` raises\n`StopIteration`. "
        "Idempotent.");
    r.add_class("RedexTailIter", ti);

    pyb::class_<AsyncRedexFileObject> af(
        m, "AsyncRedexFile",
        "AsyncRedexFile(file)\n--\n\n"
        "Async sibling of `RedexFile`. Wraps the same core file as the\nsync sibling, so appends are visible "
        "across both. Pass-through writes\nand reads stay synchronous; `tail` returns an awaitable yielding an\n"
        "`AsyncRedexTailIter`.\n\nSync equivalent: :class:`RedexFile`.",
        pyb::is_final());
    af.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAsyncNewSpec, a, k);
        if (!pyb::isinstance<RedexFileObject>(args[0]))
            convert_arg("file", [&] { raise_downcast(args[0], "RedexFile"); });
        return AsyncRedexFileObject{args[0].cast<RedexFileObject&>().file};
    }));
    af.def(
        "append",
        [](AsyncRedexFileObject& self, pyb::args a, pyb::kwargs k) {
        return file_append(self.file, kAsyncAppendSpec, a, k);
        },
        "append(self, /, payload)\n--\n\nAppend one payload (bytes); returns its sequence number. Sync, as on "
        "`RedexFile`.");
    af.def(
        "append_batch",
        [](AsyncRedexFileObject& self, pyb::args a, pyb::kwargs k) {
        return file_append_batch(self.file, kAsyncAppendBatchSpec, a, k);
        },
        "append_batch(self, /, payloads)\n--\n\nAppend the payloads atomically with consecutive sequence numbers; "
        "returns the\nfirst one, or None for an empty list (nothing written). Sync, as on `RedexFile`.");
    af.def(
        "read_range",
        [](AsyncRedexFileObject& self, pyb::args a, pyb::kwargs k) {
        return file_read_range(self.file, kAsyncReadRangeSpec, a, k);
        },
        "read_range(self, /, start, end)\n--\n\nThe retained events with start <= seq < end, in order (evicted "
        "ones are skipped).\nRaises RedexError on a replicated channel read outside its member list once this "
        "node's copy\nis known to differ from the members' log. Sync, as on `RedexFile`.");
    af.def(
        "sync", [](AsyncRedexFileObject& self) { file_sync(self.file); },
        "sync(self, /)\n--\n\nFsync the file now, whatever its fsync policy (nothing on a file held in memory). Sync, "
        "as on `RedexFile`.");
    af.def(
        "close", [](AsyncRedexFileObject& self) { file_close(self.file); },
        "close(self, /)\n--\n\nClose the file for every holder, the sync sibling's too (the first call syncs a "
        "persistent\nfile); outstanding tails end once they have delivered what they hold. Sync, as on `RedexFile`.");
    af.def("__len__", [](AsyncRedexFileObject& self) { return self.file->len(); });
    af.def(
        "tail",
        [](AsyncRedexFileObject& self, pyb::args a, pyb::kwargs k) {
        const uint64_t from_seq = from_seq_arg(kAsyncTailSpec, a, k);
        return make_awaitable(open_tail_task(self.file, from_seq), [](std::shared_ptr<TailState>& st) -> pyb::object {
            return pyb::cast(AsyncRedexTailIterObject{std::move(st)});
        });
        },
        "tail(self, /, from_seq=0)\n--\n\nOpen a live tail. Returns an awaitable resolving to an\n"
        "`AsyncRedexTailIter` yielding events with `seq >= from_seq` (default 0):\nthe retained range is backfilled, "
        "then live appends stream. Stop with the\niterator's `close()` or by awaiting its `aclose()`.");
    r.add_class("AsyncRedexFile", af);

    pyb::class_<AsyncRedexTailIterObject> ati(
        m, "AsyncRedexTailIter",
        "Async sibling of `RedexTailIter`. PEP 525 async iterator —\n``async for ev in file.tail(seq):``. "
        "End-of-stream raises\n`StopAsyncIteration`; transport errors raise `RedexError`.\n\n"
        "Sync equivalent: :class:`RedexTailIter`.",
        pyb::is_final());
    ati.def(
        "__aiter__", [](pyb::object self) { return self; }, "__aiter__(self, /)\n--\n\n");
    ati.def(
        "__anext__", [](AsyncRedexTailIterObject& self) { return async_next(self.state, &tail_item_to_python); },
        "__anext__(self, /)\n--\n\n");
    ati.def(
        "close", [](AsyncRedexTailIterObject& self) { self.state->close(); },
        "close(self, /)\n--\n\nStop the iterator. Idempotent. Subsequent `__anext__` calls\nraise "
        "`StopAsyncIteration`.");
    ati.def(
        "aclose", [](AsyncRedexTailIterObject& self) { return async_close(self.state); },
        "aclose(self, /)\n--\n\nAsync alias for :meth:`close`: an awaitable resolving to ``None``.");
    r.add_class("AsyncRedexTailIter", ati);

    pyb::class_<RedexEventObject> ev(m, "RedexEvent", "A materialized RedEX event.", pyb::is_final());
    ev.def_property_readonly(
        "seq", [](RedexEventObject& e) { return e.seq; }, "int: the sequence number");
    ev.def_property_readonly(
        "payload", [](RedexEventObject& e) { return pyb::bytes(e.payload); },
        "bytes: the payload (a new bytes object on every read)");
    ev.def_property_readonly(
        "checksum", [](RedexEventObject& e) { return e.checksum; },
        "Low-28-bit xxh3 truncation of the payload at append time.");
    ev.def_property_readonly(
        "is_inline", [](RedexEventObject& e) { return e.is_inline; },
        "True if the payload was stored inline in the 20-byte entry.");
    ev.def("__repr__", [](RedexEventObject& e) {
        return fmt::format("RedexEvent(seq={}, payload=<{} bytes>, checksum=0x{:08x}, is_inline={})", e.seq,
                           e.payload.size(), e.checksum, e.is_inline ? "true" : "false");
    });
    r.add_class("RedexEvent", ev);
}

}  // namespace qel::py
