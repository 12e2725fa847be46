// Wallet signers backed by Python callables (see signers.hpp).

#include "payments/signers.hpp"

#include <nlohmann/json.hpp>

#include "boundary/runtimes.hpp"
#include "mesh/zere_frame.hpp"

namespace qel::py::payments {

namespace flow = qel::payments::flow;
using flow::SignResult;

namespace {

struct FamilyTexts {
    const char* raised;
    const char* returned;
    const char* task;
};

constexpr FamilyTexts kEvmTexts{
    "payment signer raised: ", "payment signer must return the 0x-hex signature string: ", "payment signer task: "};
constexpr FamilyTexts kSvmTexts{
    "svm payment signer raised: ", "svm payment signer must return the base64 signed transaction: ",
    "svm payment signer task: "};
constexpr FamilyTexts kXrplTexts{
    "xrpl payment signer raised: ", "xrpl payment signer must return the hex signed Payment blob: ",
    "xrpl payment signer task: "};

const FamilyTexts& texts_of(SignerFamily family) {
    switch (family) {
        case SignerFamily::Evm: return kEvmTexts;
        case SignerFamily::Svm: return kSvmTexts;
        case SignerFamily::Xrpl: return kXrplTexts;
    }
    return kEvmTexts;
}

// On the blocking-pool thread: one call of the callable with the lock held for it and for reading
// its answer. Every Python object made here is gone before the lock is given back.
SignResult call_callable(const PyRef& callable, const std::string& argument, const FamilyTexts& t) {
    InterpreterEntry entry;
    if (!entry) return std::unexpected(std::string(t.task) + "the interpreter is shutting down");
    try {
        PyObject* arg = PyUnicode_DecodeUTF8(argument.data(), static_cast<Py_ssize_t>(argument.size()), "replace");
        if (!arg) throw pyb::error_already_set();
        pyb::object text = pyb::reinterpret_steal<pyb::object>(arg);
        pyb::object answer;
        try {
            answer = callable.get()(text);
        } catch (pyb::error_already_set& e) {
            return std::unexpected(std::string(t.raised) + py_error_text(e));
        }
        if (!PyUnicode_Check(answer.ptr()))
            return std::unexpected(std::string(t.returned) + "TypeError: " + downcast_message(answer, "str"));
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(answer.ptr(), &n);
        if (!utf8) {
            pyb::error_already_set e;
            return std::unexpected(std::string(t.returned) + py_error_text(e));
        }
        return std::string(utf8, static_cast<size_t>(n));
    } catch (pyb::error_already_set& e) {
        return std::unexpected(std::string(t.task) + py_error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(t.task) + e.what());
    }
}

// The callback of one signing request: the call goes to the blocking pool of the runtime that runs
// the asking task (the module's bridge runtime when none does); a call that ends without a result
// (its runtime shut down) gives the family's task text.
rt::Task<SignResult> ask_wallet(std::shared_ptr<PyRef> callable, std::string argument, SignerFamily family) {
    const FamilyTexts& t = texts_of(family);
    auto call = [callable = std::move(callable), &t](const std::string& request) {
        return call_callable(*callable, request, t);
    };
    return flow::ask_blocking_wallet(std::move(call), std::move(argument), bridge_runtime(), t.task);
}

}  // namespace

const char* signer_keyword(SignerFamily family) noexcept {
    switch (family) {
        case SignerFamily::Evm: return "payment_signer";
        case SignerFamily::Svm: return "payment_signer_svm";
        case SignerFamily::Xrpl: return "payment_signer_xrpl";
    }
    return "payment_signer";
}

const char* signer_namespace(SignerFamily family) noexcept {
    switch (family) {
        case SignerFamily::Evm: return "eip155";
        case SignerFamily::Svm: return "solana";
        case SignerFamily::Xrpl: return "xrpl";
    }
    return "eip155";
}

void require_callable(pyb::handle callable) {
    if (is_none(callable) || PyCallable_Check(callable.ptr())) return;
    throw pyb::value_error(
        "payment_signer must be callable: (typed_data_json: str) -> str (the 0x-hex EIP-712 signature)");
}

std::optional<NamedSigner> pair_signer(SignerFamily family, pyb::handle address, pyb::handle callable) {
    const std::string keyword = signer_keyword(family);
    const bool has_address = !is_none(address);
    const bool has_callable = !is_none(callable);
    if (has_address != has_callable)
        throw pyb::value_error(keyword + " and " + keyword +
                               "_address must be provided together (the address names the payer; the callable signs "
                               "its typed intent)");
    if (!has_callable) return std::nullopt;
    const std::string address_keyword = keyword + "_address";
    NamedSigner out;
    out.family = family;
    out.address = convert_arg(address_keyword.c_str(), [&] { return to_str(address); });
    out.callable = std::make_shared<PyRef>(pyb::reinterpret_borrow<pyb::object>(callable));
    return out;
}

std::shared_ptr<const flow::PaymentSigner> make_signer(const NamedSigner& signer) {
    std::shared_ptr<PyRef> callable = signer.callable;
    switch (signer.family) {
        case SignerFamily::Evm:
            return std::make_shared<flow::EvmCallbackSigner>(signer.address, [callable](nlohmann::json typed) {
                return ask_wallet(callable, typed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                  SignerFamily::Evm);
            });
        case SignerFamily::Svm:
            return std::make_shared<flow::SvmCallbackSigner>(signer.address,
                                                             [callable](flow::SvmTransferIntent intent) {
                return ask_wallet(callable, intent.to_json(), SignerFamily::Svm);
            });
        case SignerFamily::Xrpl:
            return std::make_shared<flow::XrplCallbackSigner>(signer.address,
                                                              [callable](flow::XrplPaymentIntent intent) {
                return ask_wallet(callable, intent.to_json(), SignerFamily::Xrpl);
            });
    }
    return nullptr;
}

void add_signer(flow::SignerMap& signers, const NamedSigner& signer) {
    signers[signer_namespace(signer.family)] = make_signer(signer);
}

}  // namespace qel::py::payments
