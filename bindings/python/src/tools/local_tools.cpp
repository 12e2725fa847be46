// Local tool publication: QelZere.publish_tools, the invoker that runs the Python callback for each
// invocation, and LocalPublicationHandle.
//
// The invoker calls the callback on the dispatcher loop's thread with (tool name as published,
// arguments as compact JSON text), runs its coroutine there and reads the answer there: a str, or a
// (str, bool) / (str, int) pair whose second item flags a tool-level error. Any failure of one
// invocation becomes that invocation's error reply (status 0x8003 with the text unchanged, which a
// gateway shows as an error result); the publication stays live.

#include "tools/local_tools.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "boundary/borrow_flag.hpp"
#include "boundary/coroutine_run.hpp"
#include "boundary/holder.hpp"
#include "mcp/invoke_handler.hpp"
#include "mcp/publisher.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/node_parts.hpp"

namespace qel::py {

namespace {

const ArgSpec kPublishSpec{
    "QelZere.publish_tools()", {"tools", "callback", "version", "owner_origin", "allow_any_caller"}, 2};

constexpr const char* kReturnShape = "local tool handler must return a str or a (str, bool) tuple";

// What one invocation came to: a text result with its error flag, or an error text.
struct ToolAnswer {
    bool ok = false;
    std::string text;
    bool is_error = false;
    static ToolAnswer failure(std::string t) { return ToolAnswer{false, std::move(t), false}; }
};

// The UTF-8 of a str (or subclass), or nothing (a str that cannot be encoded does not fit).
std::optional<std::string> str_of(PyObject* o) {
    if (!PyUnicode_Check(o)) return std::nullopt;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(p, static_cast<size_t>(n));
}

// The callback's value, in the order of the accepted forms (lock held).
ToolAnswer read_answer(PyObject* v) {
    if (PyTuple_Check(v) && PyTuple_GET_SIZE(v) == 2) {
        PyObject* flag = PyTuple_GET_ITEM(v, 1);
        if (auto text = str_of(PyTuple_GET_ITEM(v, 0))) {
            if (PyBool_Check(flag)) return ToolAnswer{true, std::move(*text), flag == Py_True};
            if (PyLong_Check(flag)) {
                int overflow = 0;
                const long long x = PyLong_AsLongLongAndOverflow(flag, &overflow);
                if (x == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                } else if (overflow == 0) {
                    return ToolAnswer{true, std::move(*text), x != 0};
                }
            }
        }
    }
    if (auto text = str_of(v)) return ToolAnswer{true, std::move(*text), false};
    return ToolAnswer::failure(kReturnShape);
}

class PyToolInvoker final : public mcp::ToolInvoker {
public:
    explicit PyToolInvoker(pyb::object callback) : callback_(std::make_shared<PyRef>(std::move(callback))) {}

    rt::Task<mcp::InvokeOutcome> invoke(std::string tool_name, nlohmann::json arguments) override {
        std::string args_text;
        try {
            args_text = json_write_compact(arguments);
        } catch (...) {
            args_text = "{}";
        }
        auto cb = callback_;
        auto run = start_coroutine<ToolAnswer>(
            [cb] { return cb->get(); },
            [tool_name, args_text] { return pyb::make_tuple(pyb::str(tool_name), pyb::str(args_text)); },
            [tool_name] {
            return ToolAnswer::failure(fmt::format("local tool `{}`: invoking the handler failed: {}", tool_name,
                                                   exception_text(current_exception_object())));
            },
            [tool_name](const pyb::object& task) {
            pyb::object value;
            try {
                value = finished_task_value(task);
            } catch (...) {
                return ToolAnswer::failure(fmt::format("local tool `{}`: handler raised: {}", tool_name,
                                                       exception_text(current_exception_object())));
            }
            return read_answer(value.ptr());
        });
        auto out = co_await run.outcome();
        run.settle();
        if (!out)
            co_return mcp::ApplicationError{
                mcp::kStatusMcpFailure,
                fmt::format("local tool `{}`: handler raised: RuntimeError: the coroutine dispatcher went away",
                            tool_name)};
        if (!out->ok) co_return mcp::ApplicationError{mcp::kStatusMcpFailure, std::move(out->text)};
        co_return mcp::text_result(std::move(out->text), out->is_error);
    }

private:
    std::shared_ptr<PyRef> callback_;
};

rt::Task<Result<mcp::ToolPublication, mcp::WrapError>> publish_on(std::shared_ptr<zere::node::ZereNode> node,
                                                                  std::vector<mcp::Tool> tools,
                                                                  std::shared_ptr<mcp::ToolInvoker> invoker,
                                                                  mcp::WrapConfig config,
                                                                  mcp::LoweringContext context) {
    // The publisher lives in this frame for the whole publication.
    const auto publisher = mcp::ServerPublisher::for_node(std::move(node));
    co_return co_await publisher.publish_tools(std::move(tools), std::move(invoker), std::move(config),
                                               std::move(context));
}

// ---- the handle --------------------------------------------------------------------------------------

struct LocalPublicationObject {
    std::optional<mcp::ToolPublication> publication;
    std::shared_ptr<RuntimeGuard> runtime;
    BorrowFlag borrow;

    ~LocalPublicationObject() {
        publication.reset();  // stops its services, announces nothing
        release_runtime_share(runtime);
    }
};

// One of the publication's name lists as a new list; empty once the slot is.
pyb::list names(const LocalPublicationObject& self,
                const std::vector<std::string>& (mcp::ToolPublication::*which)() const noexcept) {
    pyb::list out;
    if (self.publication)
        for (const auto& t : ((*self.publication).*which)()) out.append(pyb::str(t));
    return out;
}

rt::Task<Result<void, mcp::WrapError>> withdraw_publication(mcp::ToolPublication publication) {
    co_return co_await mcp::ToolPublication::withdraw(std::move(publication));
}

}  // namespace

namespace {

// Member `member` of entry `at` when it is a str that UTF-8 cannot carry (a lone surrogate): a
// ValueError naming the tool by its index and its name with such characters escaped, the
// UnicodeEncodeError as its cause. Anything else is left to the ordinary conversion.
void refuse_unencodable(PyObject* entry, std::size_t at, Py_ssize_t member, const char* what) {
    PyObject* value = PyTuple_GET_ITEM(entry, member);
    if (!PyUnicode_Check(value)) return;
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(value, &size)) return;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw pyb::error_already_set();
    std::string shown = "?";
    {
        pyb::error_scope keep;  // the encode error stays pending for the chain
        PyObject* name = PyTuple_GET_ITEM(entry, 0);
        if (PyUnicode_Check(name)) {
            if (PyObject* bytes = PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace")) {
                shown.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
                Py_DECREF(bytes);
            } else {
                PyErr_Clear();
            }
        }
    }
    pyb::raise_from(
        PyExc_ValueError,
        fmt::format("tool {} (`{}`): {} is not valid UTF-8 text (a lone surrogate?)", at, shown, what).c_str());
    throw pyb::error_already_set();
}

}  // namespace

std::vector<ToolEntry> convert_tool_entries(pyb::handle tools) {
    std::size_t index = 0;
    return convert_items<ToolEntry>(tools, [&index](pyb::handle item) {
        const std::size_t at = index++;
        if (!PyTuple_Check(item.ptr())) raise_downcast(item, "PyTuple");
        if (PyTuple_GET_SIZE(item.ptr()) != 3)
            throw pyb::value_error("expected tuple of length 3, but got tuple of length " +
                                   std::to_string(PyTuple_GET_SIZE(item.ptr())));
        refuse_unencodable(item.ptr(), at, 0, "name");
        refuse_unencodable(item.ptr(), at, 1, "description");
        refuse_unencodable(item.ptr(), at, 2, "input_schema");
        ToolEntry e;
        e.name = to_str(PyTuple_GET_ITEM(item.ptr(), 0));
        e.description = to_opt_str(PyTuple_GET_ITEM(item.ptr(), 1));
        e.schema_text = to_str(PyTuple_GET_ITEM(item.ptr(), 2));
        return e;
    });
}

pyb::object publish_local_tools(std::shared_ptr<zere::node::ZereNode> node, std::shared_ptr<RuntimeGuard> runtime,
                                const std::vector<ToolEntry>& entries, pyb::object callback, std::string version,
                                std::optional<uint64_t> owner_origin, bool allow_any_caller,
                                std::map<std::string, std::string> pricing,
                                std::shared_ptr<mcp::PaymentAdmission> payment_gate, const char* owner_name) {
    // 1. The definitions; the first schema that does not read ends the call before anything happens.
    std::vector<mcp::Tool> tools;
    tools.reserve(entries.size());
    for (const ToolEntry& e : entries) {
        auto schema = json_record::read_json_value(e.schema_text);
        if (!schema)
            throw pyb::value_error(
                fmt::format("tool `{}`: input_schema is not valid JSON: {}", e.name, schema.error().message));
        mcp::Tool t;
        t.name = e.name;
        t.description = e.description;
        t.input_schema = std::move(*schema);
        tools.push_back(std::move(t));
    }
    // 2-6. Version, owner, admission, settings, invoker.
    mcp::LoweringContext context;
    context.server_version = version.empty() ? std::string("0") : std::move(version);
    context.substitutability = mcp::Substitutability::ProviderLocal;
    context.credential_status = mcp::CredentialStatus::None;
    mcp::WrapConfig config;
    config.allow_any_caller = allow_any_caller;
    if (!allow_any_caller)
        config.owner_origins.insert(owner_origin ? *owner_origin : zere::rpc::RpcNodeParts::of(*node).origin_hash());
    config.pricing = std::move(pricing);
    config.payment_admission = std::move(payment_gate);
    auto invoker = std::make_shared<PyToolInvoker>(std::move(callback));
    // 7-8. The publication, waited for with the lock released.
    auto published = blocking_wait(
        runtime,
        publish_on(std::move(node), std::move(tools), std::move(invoker), std::move(config), std::move(context)),
        owner_name);
    if (!published) throw std::runtime_error("publish_tools failed: " + published.error().to_string());
    // 9. The handle.
    auto obj = std::make_unique<LocalPublicationObject>();
    obj->publication.emplace(std::move(*published));
    obj->runtime = std::move(runtime);
    return pyb::cast(std::move(obj));
}

void add_zere_tools_members(ZereClass& cls) {
    cls.def(
        "publish_tools",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kPublishSpec, a, k);
        std::vector<ToolEntry> entries = convert_arg("tools", [&] { return convert_tool_entries(args[0]); });
        pyb::object callback = args[1];
        std::string version;
        if (given(a, k, 2, "version")) version = convert_arg("version", [&] { return to_str(args[2]); });
        std::optional<uint64_t> owner = convert_arg("owner_origin", [&] { return to_opt_u64(args[3]); });
        bool any = false;
        if (given(a, k, 4, "allow_any_caller")) any = convert_arg("allow_any_caller", [&] { return to_bool(args[4]); });
        SharedBorrow borrow(self);
        std::shared_ptr<zere::node::ZereNode> node = live_node(self);
        return publish_local_tools(std::move(node), self.runtime, entries, std::move(callback), std::move(version),
                                   owner, any, {}, nullptr);
        },
        "publish_tools(self, /, tools, callback, version=..., owner_origin=None, allow_any_caller=False)\n--\n\n"
        "Publish this node's own tools as mesh capabilities that other nodes discover and invoke through\n"
        "the capability gateway.\n\n"
        "`tools` is a list of (name, description or None, input JSON Schema text) tuples; `callback` is\n"
        "async (tool_name: str, args_json: str) -> str | (str, bool), called once per invocation with\n"
        "the tool's name and its arguments as JSON text; a (text, True) answer flags a tool error. An\n"
        "empty `version` is published as \"0\". Only this node itself may invoke the tools unless\n"
        "`owner_origin` names another caller's origin hash, or `allow_any_caller` admits every caller.\n"
        "The node must be started. Hold the returned LocalPublicationHandle: dropping it (or its stop)\n"
        "unregisters the tools.\n\n"
        "Each tool is served as an RPC service under its tool id: its name, when the name is a valid id\n"
        "(lower-case letters, digits, '-', '.', '/' and '_'). A name that is not, or that names a service\n"
        "this node runs itself, takes the hashed id instead: the name lowered, other characters as '_',\n"
        "then '_' and six hex digits (\"lookup\" becomes \"lookup_282dcb\"). Those names are every\n"
        "\"qel.\" name, \"mcp.bridge.describe\", \"fold.query\", \"aggregator.registry\", \"__overflow__\",\n"
        "and any service the node already serves when the tools are published (an RPC service of your\n"
        "own keeps its name and handler). list_tools and the gateway show the id the tool got.");
}

void register_local_tools(Registrar& r) {
    pyb::class_<LocalPublicationObject> cls(
        r.module(), "LocalPublicationHandle",
        "A live publication of this node's own tools.\n\n"
        "Hold it to keep the tools announced and served. ``withdraw()`` reverses the publication and\n"
        "re-announces the node's remaining tools at once; dropping the handle (or ``stop()``)\n"
        "unregisters the services without announcing.",
        pyb::is_final());
    cls.def(
        "withdraw",
        [](LocalPublicationObject& self) {
        BorrowFlag::Exclusive hold(self.borrow);
        if (!self.publication) return;
        mcp::ToolPublication publication = std::move(*self.publication);
        self.publication.reset();
        auto r = blocking_wait(self.runtime, withdraw_publication(std::move(publication)), "this publication");
        if (!r) throw std::runtime_error("withdraw failed: " + r.error().to_string());
        },
        "withdraw(self, /)\n--\n\n"
        "Withdraw the tools: re-announce the node's capabilities without them, then stop serving them.\n"
        "A second call does nothing.");
    cls.def(
        "stop",
        [](LocalPublicationObject& self) {
        BorrowFlag::Exclusive hold(self.borrow);
        self.publication.reset();
        },
        "stop(self, /)\n--\n\n"
        "Stop serving the tools without announcing; peers go on advertising them until this node's\n"
        "announcement is next rebuilt. A second call does nothing.");
    cls.def_property_readonly(
        "tools",
        [](LocalPublicationObject& self) {
        BorrowFlag::Shared hold(self.borrow);
        return names(self, &mcp::ToolPublication::tools);
        },
        "The served tool ids (channel-safe forms of the names), in ascending byte order.");
    cls.def_property_readonly(
        "skipped_tools",
        [](LocalPublicationObject& self) {
        BorrowFlag::Shared hold(self.borrow);
        return names(self, &mcp::ToolPublication::skipped_tools);
        },
        "The names left out for being empty or white space only, in entry order.");
    cls.def_property_readonly(
        "serving",
        [](LocalPublicationObject& self) {
        BorrowFlag::Shared hold(self.borrow);
        return self.publication.has_value();
        },
        "Whether the handle still holds the publication.");
    cls.def("__repr__", [](LocalPublicationObject& self) {
        BorrowFlag::Shared hold(self.borrow);
        const bool serving = self.publication.has_value();
        return fmt::format("LocalPublicationHandle(serving={}, tools={})", serving ? "true" : "false",
                           serving ? self.publication->tools().size() : 0);
    });
    r.add_class("LocalPublicationHandle", cls);
}

}  // namespace qel::py
