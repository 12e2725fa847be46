// The module's exception types (created once per process, each derived from Exception or from its
// family root), the panic exception, and the queue of reference releases made without the lock.

#include <map>
#include <mutex>

#include "boundary/common.hpp"

namespace qel::py {

namespace {

struct ExcDef {
    const char* name;
    const char* base;  // nullptr: Exception
    const char* doc;
    bool peer_attrs = false;  // the class holds `peer` and `cause`, None unless an instance sets them
};

// Registration order.
const ExcDef kExceptions[] = {
    {"BackpressureError", nullptr,
     "A stream's per-stream in-flight window is full. The events were not sent; the caller decides\n"
     "whether to drop, retry or buffer. `send_with_retry` and `send_blocking` are the built-in policies."},
    {"NotConnectedError", nullptr,
     "The stream's peer session is gone: never connected, disconnected, or the stream was closed.\n"
     "When the send ended because this node holds the peer for failed, `peer` is its node id (int) and\n"
     "`cause` the cause of its failure (str); both are None otherwise.",
     true},
    {"ChannelError", nullptr,
     "A channel operation failed for a reason other than authorisation: invalid name or visibility,\n"
     "unknown channel, rate limit, transport failure. Authorisation rejections raise ChannelAuthError.\n"
     "When a membership request ended because this node holds the publisher for failed, `peer` is its\n"
     "node id (int) and `cause` the cause of its failure (str); both are None otherwise.",
     true},
    {"ChannelAuthError", "ChannelError",
     "A Subscribe or Unsubscribe was rejected because the publisher's access list denied the subscriber."},
    {"PinsError", nullptr,
     "Raised when the pin store fails: an I/O error reading/writing the store file, or a store file that exists "
     "but does not parse (corrupt stores error rather than silently dropping consent decisions)."},
    {"IdentityError", nullptr,
     "Malformed input at the identity layer: wrong seed length, invalid entity id, unknown scope.\n"
     "Token-validity failures raise TokenError instead."},
    {"TokenError", nullptr,
     "A token failed validation. Kinds: invalid_signature, not_yet_valid, expired, delegation_exhausted,\n"
     "delegation_not_allowed, not_authorized, invalid_format, read_only."},
    {"OrgError", nullptr,
     "Base for organization capability errors. The `domain` attribute says WHERE the refusal happened; "
     "`is_local` is True iff nothing was sent. Subclasses: OrgCredentialsError, OrgDiscoveryError, "
     "OrgAdmissionDeniedError."},
    {"OrgCredentialsError", "OrgError", "Local: the credential set could not authorize this call. Nothing was sent."},
    {"OrgDiscoveryError", "OrgError", "Local: no provider this credential set may call was found. Nothing was sent."},
    {"OrgAdmissionDeniedError", "OrgError",
     "Remote: the provider's admission engine refused the call. The reason is one of three coarse buckets "
     "by design — a precise remote reason would be a credential oracle."},
    {"OrgUnclassifiedError", "OrgError",
     "The `org:` vocabulary could not be parsed — this build and the SDK disagree about the contract. An "
     "internal compatibility failure, NOT an admission result: it deliberately does not impersonate one of "
     "the four domains. A live in-version call never raises this; it is produced by "
     "`qel.org.classify_org_error(..)` when classifying a foreign or version-skewed `org:` string."},
    {"SubnetProvisionError", nullptr,
     "A subnet provisioning or configuration failure (the stable \"subnet:<kind>\" envelope); always\n"
     "local. `kind` holds a core reason code or a local configuration kind."},
    {"CortexError", nullptr,
     "Raised when a Cortex adapter operation fails: adapter closed, fold stopped, or an underlying RedEX\n"
     "storage error."},
    {"QelDbError", nullptr, "Raised when a QelDb snapshot bundle cannot be encoded or decoded."},
    {"RedexError", nullptr,
     "Raised when a raw RedEX file operation fails: append / tail / read / sync / close, invalid channel names, "
     "mutually-exclusive config options, or `persistent=True` without a `persistent_dir` on the owning `Redex`."},
    {"RpcError", nullptr, "Base class of every qRPC failure: `except RpcError:` catches them all."},
    {"RpcNoRouteError", "RpcError",
     "The caller cannot reach the target: unknown node id, reply-channel registry at its cap, or no\n"
     "node advertising the service."},
    {"RpcTimeoutError", "RpcError",
     "The caller's deadline passed before the server responded; a CANCEL has been published."},
    {"RpcServerError", "RpcError",
     "The server returned a non-Ok status; the status code and the message are part of the text."},
    {"RpcTransportError", "RpcError",
     "An underlying transport or publish failure, usually transient; distinct from no-route."},
    {"RpcPeerFailedError", "RpcTransportError",
     "The call ended because this node holds its peer for failed (the peer died while the call waited,\n"
     "or before it began): `peer` is the peer's node id (int) and `cause` the cause of its failure (str),\n"
     "the text after \"peer 0x... failed: \" in the message. A call to the peer fails so at once until the\n"
     "peer is heard again."},
    {"RpcCodecError", "RpcError",
     "A local serialization failure: the request cannot be encoded or the response decoded."},
    {"RpcAppError", "RpcError",
     "Raised by a Python serve handler to answer with an application status: RpcAppError(code, body)\n"
     "answers status `code` with `body` (bytes or str) as the response body."},
    {"RpcCancelledError", "RpcError",
     "The call was cancelled mid-flight through Cancellable.cancel(); CANCEL has been published."},
    {"RpcCapabilityDeniedError", "RpcError",
     "The capability-authorisation gate denied the call: the target's signed announcement does not\n"
     "list `qrpc:<service>` for this caller."},
    {"BlobError", nullptr,
     "Raised on dataforts blob operations: hash mismatch, missing content, unsupported URI scheme, adapter / "
     "network failures, and BlobRef decode errors. Catch with `except BlobError:`."},
    {"TransferError", nullptr,
     "A transfer operation failed: content not found, holder discovery failure, hash mismatch, transfer\n"
     "engine not installed, manifest decode, unsafe path, transport failure.\n"
     "When a blob fetch ended because this node holds its holder for failed, `peer` is the holder's node\n"
     "id (int) and `cause` the cause of its failure (str); both are None otherwise.",
     true},
    {"DaemonError", nullptr,
     "A compute runtime failure. Message has the form `daemon: <detail>`; MigrationError and GroupError\n"
     "derive from it."},
    {"MigrationError", "DaemonError",
     "A live migration failed or was refused. Message has the form `daemon: migration: <kind>[: <detail>]`."},
    {"GroupError", "DaemonError",
     "HA / scaling group failure. Message has the form `daemon: group: <kind>[: <detail>]`, where `<kind>` is "
     "one of `not-ready` | `factory-not-found` | `no-healthy-member` | `placement-failed` | `registry-failed` | "
     "`invalid-config` | `daemon`. The kind is the text between `daemon: group: ` and the next colon."},
    {"ZereDbError", nullptr,
     "A ZereDB query failure: planner, executor or cache errors, and refused query arguments. A failed\n"
     "execution carries `kind` (\"planner_error\", \"query_budget_exceeded\", ...); argument errors do not."},
    {"ZereOsSdkError", nullptr,
     "A ZereOS daemon-author SDK error. The message carries the substrate envelope verbatim\n"
     "(\"<<meshos-sdk-kind:KIND>>MSG\"); read `.kind` (and `.message`) rather than parsing it."},
    {"RegistryClientError", nullptr,
     "Aggregator registry RPC failure. `.kind` is one of `transport` | `codec` | `unknown-template` | "
     "`duplicate-group-name` | `spawn-rejected` | `spawn-not-supported`. `.server_detail` carries the long-form "
     "text."},
    {"UnknownTemplate", "RegistryClientError", "Daemon refused spawn — no template registered under the given name."},
    {"DuplicateGroupName", "RegistryClientError",
     "Daemon refused spawn — a group with the requested name is already registered."},
    {"SpawnRejected", "RegistryClientError",
     "Daemon's spawn callback rejected the request (placement / quota / policy)."},
    {"SpawnNotSupported", "RegistryClientError", "Target daemon is read-only — it did not install a spawn callback."},
    {"FoldQueryClientError", nullptr,
     "Fold-query RPC failure. `.kind` is one of `transport` | `codec` | `unknown-kind`. `.server_detail` carries "
     "the long-form text."},
    {"UnknownFoldKind", "FoldQueryClientError", "Daemon does not register a summarizer for the requested fold kind."},
    {"DeckSdkError", nullptr,
     "A Deck SDK error. The message carries the substrate envelope verbatim\n"
     "(\"<<deck-sdk-kind:KIND>>MSG\"); read `.kind` (and `.message`) rather than parsing it."},
};

std::map<std::string, PyObject*, std::less<>>& cells() {
    static auto* m = new std::map<std::string, PyObject*, std::less<>>();  // process lifetime
    return *m;
}

const ExcDef* find_def(std::string_view name) {
    for (const auto& d : kExceptions)
        if (name == d.name) return &d;
    return nullptr;
}

std::mutex& deferred_mu() {
    static std::mutex m;
    return m;
}
std::vector<PyObject*>& deferred() {
    static auto* v = new std::vector<PyObject*>();
    return *v;
}

}  // namespace

pyb::handle exception_type(std::string_view name) {
    auto& c = cells();
    if (auto it = c.find(name); it != c.end()) return it->second;
    const ExcDef* d = find_def(name);
    if (!d) throw std::logic_error("unknown exception type");
    PyObject* base = d->base ? exception_type(d->base).ptr() : PyExc_Exception;
    std::string dotted = std::string("_qel.") + d->name;
    PyObject* t = PyErr_NewExceptionWithDoc(dotted.c_str(), d->doc, base, nullptr);
    if (!t) throw pyb::error_already_set();
    if (d->peer_attrs &&
        (PyObject_SetAttrString(t, "peer", Py_None) != 0 || PyObject_SetAttrString(t, "cause", Py_None) != 0))
        throw pyb::error_already_set();
    c.emplace(std::string(d->name), t);
    return t;
}

const std::vector<std::string>& exception_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& d : kExceptions) v.emplace_back(d.name);
        return v;
    }();
    return names;
}

void raise_exception(std::string_view name, const std::string& message) {
    PyErr_SetObject(exception_type(name).ptr(), pyb::str(message).ptr());
    throw pyb::error_already_set();
}

void raise_peer_failed(const std::string& message, const PeerFailure& failure) {
    raise_with_peer("RpcPeerFailedError", message, failure);
}

void raise_with_peer(std::string_view name, const std::string& message, const std::optional<PeerFailure>& failure) {
    const pyb::handle type = exception_type(name);
    pyb::object error = pyb::reinterpret_borrow<pyb::object>(type)(message);
    if (failure) {
        error.attr("peer") = pyb::int_(failure->peer);
        error.attr("cause") = pyb::str(failure->cause);
    }
    PyErr_SetObject(type.ptr(), error.ptr());
    throw pyb::error_already_set();
}

pyb::handle panic_type() {
    static PyObject* t = [] {
        PyObject* r = PyErr_NewExceptionWithDoc(
            "_qel.PanicException",
            "Raised when native code called from Python fails unrecoverably.\n\n"
            "Like SystemExit, this derives from BaseException, so `except Exception` does not catch it.",
            PyExc_BaseException, nullptr);
        if (!r) throw pyb::error_already_set();
        return r;
    }();
    return t;
}

void raise_panic(const std::string& message) {
    PyErr_SetObject(panic_type().ptr(), pyb::str(message).ptr());
    throw pyb::error_already_set();
}

bool interpreter_alive() {
    if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

void PyRef::reset() {
    if (!p_) return;
    PyObject* p = p_;
    p_ = nullptr;
    if (!interpreter_alive()) return;  // the interpreter is going away with everything it owns
    if (PyGILState_Check()) {
        Py_DECREF(p);
        return;
    }
    std::lock_guard lock(deferred_mu());
    deferred().push_back(p);
}

void drain_deferred_releases() {
    std::vector<PyObject*> take;
    {
        std::lock_guard lock(deferred_mu());
        if (deferred().empty()) return;
        take.swap(deferred());
    }
    for (PyObject* p : take) Py_DECREF(p);
}

}  // namespace qel::py
