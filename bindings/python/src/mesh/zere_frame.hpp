#pragma once
// QelZere, the blocking Python handle of one mesh node: the object's state, the borrow counter every
// member goes through, the liveness check, the wait on the object's runtime, and the converters and
// error tables the member files share (zere.cpp, zere_subnets.cpp, zere_streams.cpp,
// zere_channels.cpp, zere_caps.cpp, zere_islands_nat.cpp, async_zere.cpp).
//
// A member call runs in this order: its arguments are matched and converted (a conversion failure
// carries the note "while processing '<name>'"), then the borrow is taken (shared for every member
// but shutdown and __exit__, which take it exclusively), then liveness is checked, then the member
// does its work. Members that wait on the node do so on the object's runtime with the interpreter
// lock released (`wait_on`); the borrow is held for the whole wait, so a shutdown from another thread
// meanwhile fails with "Already borrowed", and a member called while shutdown waits fails with
// "Already mutably borrowed".
//
// The class is defined once, in zere.cpp; the other files add their members through the add_*
// functions below, which zere.cpp calls in a fixed order.

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/event_batch.hpp"
#include "base/result.hpp"
#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "zere/node/config.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel {
struct AdapterError;
}
namespace qel::zere::node {
class ZereNode;
}
namespace qel::zere::channel {
class ChannelConfigRegistry;
class ChannelName;
struct PublishReport;
}  // namespace qel::zere::channel
namespace qel::zere::streams {
struct StreamSendError;
}
namespace qel::zere::traversal {
struct TraversalError;
}

namespace qel::py {

// ---- object state --------------------------------------------------------------------------------

// Export name -> export, ordered by name; immutable once built.
using SubnetExportMap = std::map<std::string, zere::node::SubnetExport>;

inline constexpr const char* kZereShutDown = "ZereNode has been shut down";
inline constexpr const char* kZereOwnerName = "this QelZere object";

class ZereObject {
public:
    ZereObject() = default;
    ZereObject(const ZereObject&) = delete;
    ZereObject& operator=(const ZereObject&) = delete;
    // Drops the node handle (without shutting the node down), then the runtime, the export map, the
    // registry and the rotation counter. In a forked child nothing is stopped or waited for.
    ~ZereObject();

    std::shared_ptr<RuntimeGuard> runtime;
    std::shared_ptr<const SubnetExportMap> subnet_exports;
    std::shared_ptr<zere::channel::ChannelConfigRegistry> channel_configs;
    // The first shard of the next `poll` sweep; wraps at 65536.
    std::shared_ptr<std::atomic<uint16_t>> poll_rotation;
    // Present from construction until shutdown or __exit__ takes it out, under the exclusive borrow.
    // Read only under a borrow.
    std::shared_ptr<zere::node::ZereNode> node;
    // 0 idle, > 0 the number of shared borrows, -1 held exclusively.
    std::atomic<int64_t> borrow{0};
    OwnerProcess owner;
};

// The shared borrow: RuntimeError "Already mutably borrowed" while the object is held exclusively.
// Also refuses a forked child first.
class SharedBorrow {
public:
    explicit SharedBorrow(ZereObject& o);
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow();

private:
    ZereObject& o_;
};

// The exclusive borrow: RuntimeError "Already borrowed" unless the object is idle.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(ZereObject& o);
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow();

private:
    ZereObject& o_;
};

// The liveness check (under a borrow): the node, or RuntimeError "ZereNode has been shut down".
const std::shared_ptr<zere::node::ZereNode>& live_node(const ZereObject& o);

// Runs `task` on the object's runtime and waits for it with the interpreter lock released. A call
// from a thread that drives a runtime raises PanicException "Cannot start a runtime from within a
// runtime"; a forked child is refused.
template <class T>
T wait_on(const ZereObject& o, rt::Task<T> task) {
    return blocking_wait(o.runtime, std::move(task), kZereOwnerName);
}

// ---- argument matching and conversion ------------------------------------------------------------

// Matches a call whose first `positional` parameters may be given by position and the rest only by
// keyword (`spec.names` lists them all in signature order).
Args match_args_kwonly(const ArgSpec& spec, size_t positional, const pyb::args& args, const pyb::kwargs& kwargs);

// Inside a catch block: rethrows the exception being handled as a Python exception with the note
// "while processing '<name>'" added (nothing added where the interpreter has no add_note).
[[noreturn]] void rethrow_with_arg_note(const char* name);

// Runs one argument's conversion; a failure gets the argument's note.
template <class F>
auto convert_arg(const char* name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        rethrow_with_arg_note(name);
    }
}

// An optional argument: None gives nullopt, anything else `convert`'s value (a failure carries the
// argument's note).
template <class T, class F>
std::optional<T> opt_arg(const char* name, const pyb::object& v, F&& convert) {
    if (is_none(v)) return std::nullopt;
    return convert_arg(name, [&] { return T(convert(v)); });
}

// Whether the argument at `index` (keyword `name`) was given at all, None included.
bool given(const pyb::args& a, const pyb::kwargs& k, size_t index, const char* name);

// A sequence argument other than str, as a fast sequence: TypeError "Can't extract `str` to `Vec`"
// for a str, the wrong-type TypeError for 'Sequence' for a non-sequence.
pyb::object sequence_of(pyb::handle h);

// A non-str sequence with each item converted by `convert`, in order.
template <class T, class F>
std::vector<T> convert_items(pyb::handle h, F&& convert) {
    pyb::object fast = sequence_of(h);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<T> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(pyb::handle(items[i])));
    return out;
}

// OverflowError "out of range integral type conversion attempted" beyond the width; the
// interpreter's own errors for negative or huge values and non-integers.
uint32_t to_u32(pyb::handle h);
uint8_t to_u8(pyb::handle h);
// A bytes-like item: bytes (or subclass) as it is, bytearray copied, any other sequence read as
// integers 0..255 (OverflowError beyond); a str is refused ("Can't extract `str` to `Vec`").
std::vector<uint8_t> to_byte_vec(pyb::handle h);
// A non-str sequence of bytes-like items, each copied once into its own buffer.
std::vector<Bytes> to_payload_list(pyb::handle h);
// A non-str sequence of ints, each an unsigned 32-bit value.
std::vector<uint32_t> to_u32_list(pyb::handle h);

// ---- texts ---------------------------------------------------------------------------------------

// A numeric socket address; ValueError "invalid address: invalid socket address syntax".
zere::node::SocketAddr parse_peer_addr(const std::string& text);

// Hexadecimal as the key arguments read it: the odd length is reported before a bad character.
// The reason text ("Odd number of digits", "Invalid character 'z' at position 0") or the bytes.
Result<std::vector<uint8_t>, TextError> decode_hex_arg(std::string_view text);

// A peer's 32-byte static key: ValueError "invalid hex: <reason>" or "public key must be 32 bytes".
std::array<uint8_t, 32> parse_public_key(const std::string& text);

// ---- shared converters ---------------------------------------------------------------------------

// "<cls>(addr=<local address>, peers=<connected peers>, nodes=<discovered nodes>)".
std::string node_repr(std::string_view cls, const zere::node::ZereNode& node);

// The `reliability` keyword of stream opening: None or "fire_and_forget" -> false, "reliable" ->
// true, anything else ValueError "unknown reliability mode \"X\"; expected \"fire_and_forget\" or
// \"reliable\"".
bool parse_reliability(const std::optional<std::string>& text);

// Stream send failures: BackpressureError, NotConnectedError or RuntimeError.
[[noreturn]] void stream_error_to_pyerr(const zere::streams::StreamSendError& e);
// Channel membership and publish failures: ChannelAuthError or ChannelError.
[[noreturn]] void channel_error_to_pyerr(const AdapterError& e);
// The same for a membership request; a refusal of a request that carried a token says what the
// publisher admits ("channel: unauthorized: the publisher refused the token ...").
[[noreturn]] void membership_error_to_pyerr(const AdapterError& e, bool with_token);
// Traversal failures: RuntimeError "traversal: <kind>[: <detail>]".
[[noreturn]] void traversal_error_to_pyerr(const zere::traversal::TraversalError& e);
// SubnetProvisionError "subnet:<kind>" with `kind` set to the code.
[[noreturn]] void raise_subnet_error(const std::string& kind);

// {"attempted": int, "delivered": int, "errors": [{"node_id": int, "message": str}, ...]}.
pyb::dict publish_report_to_dict(const zere::channel::PublishReport& report);
// Polled events as StoredEvent objects, in order; a payload that is not UTF-8 gives raw "".
pyb::list inbound_events_to_stored(std::vector<StoredEvent> events);
// A StoredEvent object (defined with the class, in lib_qel.cpp).
pyb::object new_stored_event(std::string id, std::string raw, uint64_t insertion_ts, uint16_t shard_id);

// A validated channel name; ChannelError "channel: invalid name: <reason>".
zere::channel::ChannelName channel_name_or_raise(const std::string& text);

// ---- streams -------------------------------------------------------------------------------------

// The state of a QelStream: the ids and the node's handle of one incarnation of the stream.
struct StreamObject {
    uint64_t peer_node_id = 0;
    uint64_t stream_id = 0;
    zere::StreamHandle handle;
};

// The `stream` argument of the send members: a QelStream or an instance of a subclass, else the
// wrong-type TypeError for 'QelStream' (with the argument's note).
const StreamObject& extract_stream_arg(pyb::handle h, const char* name = "stream");

// The arguments of open_stream (QelZere's and AsyncQelZere's), converted in signature order: the
// ids, the reliability word (left to the caller for parse_reliability) and the window and weight (an
// omitted one keeps its default; a weight of 0 counts as 1).
struct OpenStreamArgs {
    uint64_t peer_node_id = 0;
    uint64_t stream_id = 0;
    std::optional<std::string> reliability;
    zere::StreamConfig config;  // 65536 bytes, weight 1, fire-and-forget
};
OpenStreamArgs open_stream_args(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k);
// Opens (or looks up) the stream on `node`; RuntimeError "open_stream: <connection error>".
zere::StreamHandle open_stream_handle(zere::node::ZereNode& node, const OpenStreamArgs& args);
// The one-event batch push_to sends: `text` unchanged, for the peer's inbound shard 0.
std::shared_ptr<const EventBatch> single_event_batch(const std::string& text);

// ---- composing the class -------------------------------------------------------------------------

using ZereClass = pyb::class_<ZereObject>;

// A QelStreamStats object holding a copy of `stats` (defined with the class, in zere_streams.cpp).
pyb::object new_stream_stats(const zere::StreamStats& stats);

// zere_streams.cpp: QelStream and QelStreamStats (registered right after QelZere), and the stream,
// send, poll and push members of QelZere.
void register_zere_stream_classes(Registrar& r);
void add_zere_stream_members(ZereClass& cls);
// zere_channels.cpp: register_channel, publish, subscribe_channel, unsubscribe_channel.
void add_zere_channel_members(ZereClass& cls);
// zere_caps.cpp (capability queries, tools, announcements) and zere_islands_nat.cpp (islands, NAT
// traversal); zere.cpp calls each once its file exists.
void add_zere_caps_members(ZereClass& cls);
void add_zere_views_members(ZereClass& cls);      // zere_views.cpp
void add_zere_placement_members(ZereClass& cls);  // zere_views.cpp
void add_zere_islands_nat_members(ZereClass& cls);
void add_zere_enrollment_members(ZereClass& cls);  // enrollment/zere_enrollment.cpp: join, renew, serve_enrollment_auto

// zere_subnets.cpp: the six subnet keywords of the constructor, as argument extraction leaves them
// (types checked, contents not yet), applied in their fixed order. Each raises as its rules say.
struct SubnetKeywords {
    std::optional<std::vector<uint32_t>> subnet;
    std::optional<pyb::dict> subnet_policy;
    std::optional<pyb::list> subnet_authorities;
    std::optional<std::vector<uint32_t>> subnet_attachment;
    std::optional<std::string> subnet_control_channel;
    std::optional<pyb::list> subnet_exports;
};
// `subnet`, then `subnet_policy`.
void apply_subnet_placement(const SubnetKeywords& kw, zere::node::ZereNodeConfig& config);
// `subnet_authorities`, `subnet_attachment`, `subnet_control_channel`, then `subnet_exports` (into
// `exports` and the configuration).
void apply_subnet_membership(const SubnetKeywords& kw, zere::node::ZereNodeConfig& config,
                             std::shared_ptr<const SubnetExportMap>& exports);

}  // namespace qel::py
