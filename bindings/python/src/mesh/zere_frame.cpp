// The shared frame of QelZere: borrows, liveness, argument notes, converters and error tables.

#include "mesh/zere_frame.hpp"

#include "mesh/zere_caps.hpp"

#include <fmt/format.h>

#include "base/adapter_error.hpp"
#include "base/hex.hpp"
#include "boundary/holder.hpp"
#include "zere/channel/publish.hpp"
#include "zere/node/channel_name.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/send.hpp"
#include "zere/traversal/vocabulary.hpp"

namespace qel::py {

namespace zc = zere::channel;

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

ZereObject::~ZereObject() {
    // In a forked child the node and its runtime run in the parent: nothing here may stop them.
    // Dropping the handle is all that happens to the node: it is not shut down, and it lives on
    // while other holders keep it. The runtime's last release waits for its threads (lock released).
    end_shares(owner, runtime, node);
    subnet_exports.reset();
    channel_configs.reset();
    poll_rotation.reset();
}

SharedBorrow::SharedBorrow(ZereObject& o) : o_(o) {
    o.owner.check(kZereOwnerName);
    int64_t cur = o.borrow.load(std::memory_order_acquire);
    for (;;) {
        if (cur < 0) throw std::runtime_error("Already mutably borrowed");
        if (o.borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
}

SharedBorrow::~SharedBorrow() { o_.borrow.fetch_sub(1, std::memory_order_acq_rel); }

ExclusiveBorrow::ExclusiveBorrow(ZereObject& o) : o_(o) {
    o.owner.check(kZereOwnerName);
    int64_t expected = 0;
    if (!o.borrow.compare_exchange_strong(expected, -1, std::memory_order_acq_rel))
        throw std::runtime_error("Already borrowed");
}

ExclusiveBorrow::~ExclusiveBorrow() { o_.borrow.store(0, std::memory_order_release); }

const std::shared_ptr<zere::node::ZereNode>& live_node(const ZereObject& o) {
    if (!o.node) throw std::runtime_error(kZereShutDown);
    return o.node;
}

// ---- arguments -----------------------------------------------------------------------------------

Args match_args_kwonly(const ArgSpec& spec, size_t positional, const pyb::args& args, const pyb::kwargs& kwargs) {
    if (args.size() > positional) {
        const size_t required = std::min(spec.required, positional);
        std::string takes =
            required == positional ? std::to_string(positional) : fmt::format("from {} to {}", required, positional);
        throw pyb::type_error(fmt::format("{} takes {} positional argument{} but {} {} given", spec.display, takes,
                                          positional == 1 && required == positional ? "" : "s", args.size(),
                                          args.size() == 1 ? "was" : "were"));
    }
    return match_args(spec, args, kwargs);
}

void rethrow_with_arg_note(const char* name) {
    try {
        throw;
    } catch (pyb::error_already_set& e) {
        e.restore();
    } catch (const pyb::builtin_exception& e) {
        e.set_error();
    }
    // Anything else left this function above, unchanged.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    if (value) {
        const std::string note = fmt::format("while processing '{}'", name);
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    throw pyb::error_already_set();
}

namespace {

[[noreturn]] void raise_overflow() {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    throw pyb::error_already_set();
}

}  // namespace

pyb::object sequence_of(pyb::handle h) {
    if (PyUnicode_Check(h.ptr())) throw pyb::type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(h.ptr())) raise_downcast(h, "Sequence");
    pyb::object fast = pyb::reinterpret_steal<pyb::object>(PySequence_Fast(h.ptr(), "expected a sequence"));
    if (!fast) throw pyb::error_already_set();
    return fast;
}

uint32_t to_u32(pyb::handle h) {
    const uint64_t v = to_u64(h);
    if (v > UINT32_MAX) raise_overflow();
    return static_cast<uint32_t>(v);
}

uint8_t to_u8(pyb::handle h) {
    const uint64_t v = to_u64(h);
    if (v > UINT8_MAX) raise_overflow();
    return static_cast<uint8_t>(v);
}

std::vector<uint8_t> to_byte_vec(pyb::handle h) {
    if (PyBytes_Check(h.ptr())) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(h.ptr()));
        return std::vector<uint8_t>(p, p + PyBytes_GET_SIZE(h.ptr()));
    }
    if (PyByteArray_Check(h.ptr())) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(h.ptr()));
        return std::vector<uint8_t>(p, p + PyByteArray_GET_SIZE(h.ptr()));
    }
    return convert_items<uint8_t>(h, to_u8);
}

std::vector<Bytes> to_payload_list(pyb::handle h) {
    return convert_items<Bytes>(h, [](pyb::handle item) {
        if (PyBytes_Check(item.ptr())) {
            // The one copy: straight from the object into the event's buffer.
            const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(item.ptr()));
            return Bytes::copy_from(std::span<const uint8_t>(p, static_cast<size_t>(PyBytes_GET_SIZE(item.ptr()))));
        }
        std::vector<uint8_t> v = to_byte_vec(item);
        return v.empty() ? Bytes() : Bytes(std::move(v));
    });
}

std::vector<uint32_t> to_u32_list(pyb::handle h) { return convert_items<uint32_t>(h, to_u32); }

std::string node_repr(std::string_view cls, const zere::node::ZereNode& node) {
    return fmt::format("{}(addr={}, peers={}, nodes={})", cls, node.local_addr().to_string(),
                       node.peers()->peers->size(), node.peers()->proximity_graph->node_count());
}

bool given(const pyb::args& a, const pyb::kwargs& k, size_t index, const char* name) {
    return index < a.size() || k.contains(name);
}

// ---- texts ---------------------------------------------------------------------------------------

zere::node::SocketAddr parse_peer_addr(const std::string& text) {
    auto addr = zere::node::SocketAddr::parse(text);
    if (!addr) throw pyb::value_error("invalid address: invalid socket address syntax");
    return *addr;
}

Result<std::vector<uint8_t>, TextError> decode_hex_arg(std::string_view text) {
    if (text.size() % 2 != 0) return text_error("Odd number of digits");
    return hex_decode(text);
}

std::array<uint8_t, 32> parse_public_key(const std::string& text) {
    auto bytes = decode_hex_arg(text);
    if (!bytes) throw pyb::value_error("invalid hex: " + bytes.error().message);
    if (bytes->size() != 32) throw pyb::value_error("public key must be 32 bytes");
    std::array<uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// ---- converters ----------------------------------------------------------------------------------

bool parse_reliability(const std::optional<std::string>& text) {
    if (!text || *text == "fire_and_forget") return false;
    if (*text == "reliable") return true;
    throw pyb::value_error("unknown reliability mode " + quoted_literal(*text) +
                           "; expected \"fire_and_forget\" or \"reliable\"");
}

void stream_error_to_pyerr(const zere::streams::StreamSendError& e) {
    using K = zere::streams::StreamSendError::Kind;
    switch (e.kind) {
        case K::Backpressure: raise_exception("BackpressureError", "stream would block (queue full)");
        case K::NotConnected:
            // `peer` and `cause` tell a send that ended at the node's failure of the peer.
            raise_with_peer("NotConnectedError", "stream not connected", e.peer_failure);
        case K::Transport: break;
    }
    throw std::runtime_error("stream transport error: " + e.message);
}

void channel_error_to_pyerr(const AdapterError& e) {
    if (e.membership_refusal) {
        using R = MembershipRefusal;
        switch (*e.membership_refusal) {
            case R::Unauthorized: raise_exception("ChannelAuthError", "channel: unauthorized");
            case R::UnknownChannel: raise_exception("ChannelError", "channel: unknown channel");
            case R::RateLimited: raise_exception("ChannelError", "channel: rate limited");
            case R::TooManyChannels: raise_exception("ChannelError", "channel: too many channels");
            case R::None: break;
        }
        raise_exception("ChannelError", "channel: rejected (None)");
    }
    if (e.is_peer_failed()) raise_with_peer("ChannelError", "channel: " + e.to_string(), e.peer_failure);
    raise_exception("ChannelError", "channel: " + e.to_string());
}

void membership_error_to_pyerr(const AdapterError& e, bool with_token) {
    if (with_token && e.membership_refusal == MembershipRefusal::Unauthorized)
        raise_exception("ChannelAuthError",
                        "channel: unauthorized: the publisher refused the token. A token travels alone, as a chain "
                        "of one link, and is admitted only when one of the channel's token_roots issued it to the "
                        "entity that runs this node, for this channel with the subscribe scope, valid now; a token "
                        "delegated on from another token is not supported");
    channel_error_to_pyerr(e);
}

void traversal_error_to_pyerr(const zere::traversal::TraversalError& e) { throw std::runtime_error(e.to_string()); }

void raise_subnet_error(const std::string& kind) {
    pyb::handle type = exception_type("SubnetProvisionError");
    pyb::object exc = pyb::reinterpret_borrow<pyb::object>(type)(pyb::str("subnet:" + kind));
    exc.attr("kind") = pyb::str(kind);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw pyb::error_already_set();
}

pyb::dict publish_report_to_dict(const zc::PublishReport& report) {
    pyb::dict out;
    out["attempted"] = pyb::int_(report.attempted);
    out["delivered"] = pyb::int_(report.delivered);
    pyb::list errors;
    for (const auto& f : report.errors) {
        pyb::dict e;
        e["node_id"] = pyb::int_(f.node_id);
        e["message"] = pyb::str(f.error.to_string());
        errors.append(std::move(e));
    }
    out["errors"] = std::move(errors);
    return out;
}

pyb::list inbound_events_to_stored(std::vector<StoredEvent> events) {
    pyb::list out;
    for (auto& ev : events) {
        std::string raw(reinterpret_cast<const char*>(ev.raw.data()), ev.raw.size());
        PyObject* probe = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
        if (probe) {
            Py_DECREF(probe);
        } else {
            PyErr_Clear();
            raw.clear();
        }
        out.append(new_stored_event(std::move(ev.id), std::move(raw), ev.insertion_ts, ev.shard_id));
    }
    return out;
}

zc::ChannelName channel_name_or_raise(const std::string& text) {
    auto name = zc::ChannelName::make(text);
    if (!name) raise_exception("ChannelError", "channel: invalid name: " + name.error().to_string());
    return std::move(*name);
}

// ---- streams -------------------------------------------------------------------------------------

const StreamObject& extract_stream_arg(pyb::handle h, const char* name) {
    return convert_arg(name, [&]() -> const StreamObject& {
        pyb::handle type = pyb::detail::get_type_handle(typeid(StreamObject), false);
        if (!type || PyObject_IsInstance(h.ptr(), type.ptr()) != 1) {
            PyErr_Clear();
            raise_downcast(h, "QelStream");
        }
        return pyb::cast<const StreamObject&>(h);
    });
}

}  // namespace qel::py
