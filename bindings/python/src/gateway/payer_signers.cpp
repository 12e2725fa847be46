#include "gateway/payer_signers.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/json.hpp"
#include "boundary/runtimes.hpp"

namespace qel::py::gateway {

namespace {

namespace pf = payments::flow;

struct Prefixes {
    const char* raised;
    const char* returned;
    const char* task;
};
constexpr Prefixes kEvm{
    "payment signer raised: ", "payment signer must return the 0x-hex signature string: ", "payment signer task: "};
constexpr Prefixes kSvm{"svm payment signer raised: ", "svm payment signer must return the base64 signed transaction: ",
                        "svm payment signer task: "};
constexpr Prefixes kXrpl{"xrpl payment signer raised: ",
                         "xrpl payment signer must return the hex signed Payment blob: ", "xrpl payment signer task: "};

using Holder = std::shared_ptr<PyRef>;

// One call of the callable, on a blocking-pool thread: the lock only for the call and the reading of
// its result.
pf::SignResult call_now(const Holder& fn, const std::string& text, const Prefixes& p) {
    InterpreterEntry entry;
    if (!entry) return std::unexpected(std::string(p.task) + "the interpreter is shutting down");
    drain_deferred_releases();
    pyb::object result;
    try {
        result = fn->get()(pyb::str(text));
    } catch (pyb::error_already_set& e) {
        return std::unexpected(std::string(p.raised) + py_error_text(e));
    }
    if (!PyUnicode_Check(result.ptr()))
        return std::unexpected(std::string(p.returned) + "TypeError: " + downcast_message(result, "str"));
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(result.ptr(), &n);
    if (!utf8) {
        pyb::error_already_set e;
        return std::unexpected(std::string(p.returned) + py_error_text(e));
    }
    return std::string(utf8, static_cast<size_t>(n));
}

rt::Task<pf::SignResult> sign_on_pool(rt::RuntimeHandle runtime, Holder fn, std::string text, Prefixes p) {
    try {
        auto r =
            co_await rt::spawn_blocking(runtime, [fn, text = std::move(text), p] { return call_now(fn, text, p); });
        co_return r;
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(p.task) + e.what());
    }
}

}  // namespace

bool check_signer_keywords(const std::array<SignerKeywords, 3>& signers) {
    for (const auto& s : signers)
        if (s.callable && !PyCallable_Check(s.callable.ptr()))
            throw pyb::value_error(
                "payment_signer must be callable: (typed_data_json: str) -> str (the 0x-hex EIP-712 signature)");
    bool any = false;
    for (const auto& s : signers) {
        if (s.address.has_value() != static_cast<bool>(s.callable))
            throw pyb::value_error(
                fmt::format("{} and {}_address must be provided together (the address names the "
                            "payer; the callable signs its typed intent)",
                            s.keyword, s.keyword));
        any = any || s.address.has_value();
    }
    return any;
}

pf::SignerMap payer_signer_map(const std::array<SignerKeywords, 3>& signers, const rt::RuntimeHandle& runtime) {
    pf::SignerMap map;
    auto holder = [](const pyb::object& fn) {
        return std::make_shared<PyRef>(pyb::reinterpret_borrow<pyb::object>(fn));
    };
    if (signers[0].callable) {
        Holder fn = holder(signers[0].callable);
        map.emplace("eip155", std::make_shared<const pf::EvmCallbackSigner>(*signers[0].address,
                                                                            [runtime, fn](nlohmann::json typed) {
            return sign_on_pool(runtime, fn, json_write_compact(typed), kEvm);
                    }));
    }
    if (signers[1].callable) {
        Holder fn = holder(signers[1].callable);
        map.emplace("solana", std::make_shared<const pf::SvmCallbackSigner>(
                                  *signers[1].address, [runtime, fn](pf::SvmTransferIntent intent) {
                                      return sign_on_pool(runtime, fn, intent.to_json(), kSvm);
                                  }));
    }
    if (signers[2].callable) {
        Holder fn = holder(signers[2].callable);
        map.emplace("xrpl", std::make_shared<const pf::XrplCallbackSigner>(*signers[2].address,
                                                                           [runtime, fn](pf::XrplPaymentIntent intent) {
            return sign_on_pool(runtime, fn, intent.to_json(), kXrpl);
                    }));
    }
    return map;
}

}  // namespace qel::py::gateway
