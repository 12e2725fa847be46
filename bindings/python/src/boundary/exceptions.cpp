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
};

// Registration order.
const ExcDef kExceptions[] = {
    {"BackpressureError", nullptr,
     "A stream's per-stream in-flight window is full. The events were not sent; the caller decides\n"
     "whether to drop, retry or buffer. `send_with_retry` and `send_blocking` are the built-in policies."},
    {"NotConnectedError", nullptr,
     "The stream's peer session is gone: never connected, disconnected, or the stream was closed."},
    {"ChannelError", nullptr,
     "A channel operation failed for a reason other than authorisation: invalid name or visibility,\n"
     "unknown channel, rate limit, transport failure. Authorisation rejections raise ChannelAuthError."},
    {"ChannelAuthError", "ChannelError",
     "A Subscribe or Unsubscribe was rejected because the publisher's access list denied the subscriber."},
    {"PinsError", nullptr,
     "The pin store failed: an I/O error on the store file, or a store file that exists but does not\n"
     "parse. A corrupt store is an error; consent decisions are never silently dropped."},
    {"IdentityError", nullptr,
     "Malformed input at the identity layer: wrong seed length, invalid entity id, unknown scope.\n"
     "Token-validity failures raise TokenError instead."},
    {"TokenError", nullptr,
     "A token failed validation. Kinds: invalid_signature, not_yet_valid, expired, delegation_exhausted,\n"
     "delegation_not_allowed, not_authorized, invalid_format, read_only."},
    {"OrgError", nullptr,
     "Base of the organisation-capability errors. `domain` names where the refusal happened and\n"
     "`is_local` is true if and only if nothing was sent. Subclasses: OrgCredentialsError,\n"
     "OrgDiscoveryError, OrgAdmissionDeniedError, OrgUnclassifiedError."},
    {"OrgCredentialsError", "OrgError",
     "Local: the credential set cannot authorise this call; nothing was sent."},
    {"OrgDiscoveryError", "OrgError",
     "Local: no provider that this credential set may call was found; nothing was sent."},
    {"OrgAdmissionDeniedError", "OrgError",
     "Remote: the provider's admission engine refused the call. The reason is one of three coarse\n"
     "buckets, because a precise remote reason would be a credential oracle."},
    {"OrgUnclassifiedError", "OrgError",
     "The \"org:\" vocabulary failed to parse: this build and the SDK disagree about the contract.\n"
     "Not an admission result; produced only by qel.org.classify_org_error."},
    {"SubnetProvisionError", nullptr,
     "A subnet provisioning or configuration failure (the stable \"subnet:<kind>\" envelope); always\n"
     "local. `kind` holds a core reason code or a local configuration kind."},
    {"CortexError", nullptr,
     "A Cortex adapter operation failed: \"adapter closed\", \"fold stopped at seq N\", or an\n"
     "underlying RedEX storage error."},
    {"QelDbError", nullptr,
     "A QelDB operation failed: snapshot encode or decode errors, or access to a model that is not\n"
     "enabled on the handle."},
    {"RedexError", nullptr,
     "A raw RedEX file operation failed: append, tail, read, sync, close; invalid channel names;\n"
     "mutually exclusive options; or persistent=True without a persistent_dir."},
    {"RpcError", nullptr, "Base of all qRPC failures: catch RpcError for any of them, a subclass for specific handling."},
    {"RpcNoRouteError", "RpcError",
     "The caller cannot reach the target (unknown node id, reply-channel registry at its cap, or a\n"
     "dispatcher hash collision). Not retried by the default retry policy."},
    {"RpcTimeoutError", "RpcError",
     "The caller's deadline elapsed before the server responded; a CANCEL has been published."},
    {"RpcServerError", "RpcError",
     "The server returned a non-Ok status; the message begins \"server_error: status=0x\" with the\n"
     "status code in hexadecimal, then the diagnostic text."},
    {"RpcTransportError", "RpcError",
     "An underlying transport or publish failure (encryption, congestion). Retried as transient by\n"
     "the default retry policy."},
    {"RpcCodecError", "RpcError",
     "A local serialisation failure of a typed wrapper. Not retried by the default retry policy."},
    {"RpcAppError", "RpcError",
     "Raised by a serve handler as RpcAppError(code, body) to answer with an application status code\n"
     "(for example QRPC_TYPED_BAD_REQUEST = 0x8000) and `body` as the response body."},
    {"RpcCancelledError", "RpcError",
     "A unary call was cancelled through Cancellable.cancel(); CANCEL has been published. Terminal;\n"
     "not retried by the default retry policy."},
    {"RpcCapabilityDeniedError", "RpcError",
     "The capability gate denied the call: the target's announcement lacks \"qrpc:<service>\" or its\n"
     "allow-lists exclude the caller. Not retried by the default retry policy."},
    {"BlobError", nullptr,
     "A blob-store operation failed: hash mismatch, missing content, unsupported URI scheme, adapter\n"
     "or network failure, BlobRef decode error."},
    {"TransferError", nullptr,
     "A transfer operation failed: content not found, holder discovery failure, hash mismatch, engine\n"
     "not installed, manifest decode, unsafe path, transport failure."},
    {"DaemonError", nullptr,
     "Base of compute-runtime errors; every message begins \"daemon: \". Migration failures raise\n"
     "MigrationError."},
    {"MigrationError", "DaemonError",
     "A migration failure: \"daemon: migration: <kind>[: <detail>]\". See qel.migration_error_kind."},
    {"GroupError", "DaemonError",
     "A group failure: \"daemon: group: <kind>[: <detail>]\". See qel.group_error_kind."},
    {"ZereDbError", nullptr, "A ZereDB query failure: planner, executor or cache errors."},
    {"ZereOsSdkError", nullptr,
     "A ZereOS daemon SDK error: \"<<meshos-sdk-kind:KIND>>MSG\". Read `.kind` (and `.message`)\n"
     "rather than parsing the text."},
    {"RegistryClientError", nullptr,
     "An aggregator-registry RPC failure: \"agg:<kind>: <detail>\". Attributes `kind` (transport,\n"
     "codec, unknown-template, duplicate-group-name, spawn-rejected, spawn-not-supported) and\n"
     "`server_detail`."},
    {"UnknownTemplate", "RegistryClientError", "No template is registered under the given name."},
    {"DuplicateGroupName", "RegistryClientError", "A group with the requested name is already registered."},
    {"SpawnRejected", "RegistryClientError", "The daemon's spawn callback rejected the request."},
    {"SpawnNotSupported", "RegistryClientError", "The target daemon is read-only: it installed no spawn callback."},
    {"FoldQueryClientError", nullptr,
     "A fold-query RPC failure: \"agg:<kind>: <detail>\". Attributes `kind` (transport, codec,\n"
     "unknown-kind) and `server_detail`."},
    {"UnknownFoldKind", "FoldQueryClientError", "The daemon registers no summariser for the requested fold kind."},
    {"DeckSdkError", nullptr,
     "A Deck SDK error: \"<<deck-sdk-kind:KIND>>MSG\". Read `.kind` (and `.message`) rather than\n"
     "parsing the text."},
};

std::map<std::string, PyObject*, std::less<>>& cells() {
    static auto* m = new std::map<std::string, PyObject*, std::less<>>();  // process lifetime
    return *m;
}

const ExcDef* find_def(std::string_view name) {
    for (const auto& d : kExceptions)
        if (name == d.name)
            return &d;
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
    if (auto it = c.find(name); it != c.end())
        return it->second;
    const ExcDef* d = find_def(name);
    if (!d)
        throw std::logic_error("unknown exception type");
    PyObject* base = d->base ? exception_type(d->base).ptr() : PyExc_Exception;
    std::string dotted = std::string("_qel.") + d->name;
    PyObject* t = PyErr_NewExceptionWithDoc(dotted.c_str(), d->doc, base, nullptr);
    if (!t)
        throw pyb::error_already_set();
    c.emplace(std::string(d->name), t);
    return t;
}

const std::vector<std::string>& exception_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& d : kExceptions)
            v.emplace_back(d.name);
        return v;
    }();
    return names;
}

void raise_exception(std::string_view name, const std::string& message) {
    PyErr_SetObject(exception_type(name).ptr(), pyb::str(message).ptr());
    throw pyb::error_already_set();
}

pyb::handle panic_type() {
    static PyObject* t = [] {
        PyObject* r = PyErr_NewExceptionWithDoc(
            "_qel.PanicException",
            "Raised when native code called from Python fails unrecoverably.\n\n"
            "Like SystemExit, this derives from BaseException, so `except Exception` does not catch it.",
            PyExc_BaseException, nullptr);
        if (!r)
            throw pyb::error_already_set();
        return r;
    }();
    return t;
}

void raise_panic(const std::string& message) {
    PyErr_SetObject(panic_type().ptr(), pyb::str(message).ptr());
    throw pyb::error_already_set();
}

bool interpreter_alive() {
    if (!Py_IsInitialized())
        return false;
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

void PyRef::reset() {
    if (!p_)
        return;
    PyObject* p = p_;
    p_ = nullptr;
    if (!interpreter_alive())
        return;  // the interpreter is going away with everything it owns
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
        if (deferred().empty())
            return;
        take.swap(deferred());
    }
    for (PyObject* p : take)
        Py_DECREF(p);
}

}  // namespace qel::py
