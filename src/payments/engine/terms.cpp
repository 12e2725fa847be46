// The pricing terms a provider announced, by capability, and the checks made before a price is
// announced or a quote issued (see engine.hpp).

#include <fmt/format.h>

#include <algorithm>

#include "payments/engine/engine.hpp"

namespace qel::payments::engine {

uint64_t PaymentEngine::put_terms(std::string capability, std::vector<x402::ValidatedRequirements> accepts) const {
    RegisteredTerms t;
    t.accepts_raw.reserve(accepts.size());
    for (auto& a : accepts) t.accepts_raw.push_back(std::move(a.raw));
    std::lock_guard lk(terms_->mu);
    t.generation = terms_->next_generation++;
    const uint64_t g = t.generation;
    terms_->by_capability.insert_or_assign(std::move(capability), std::move(t));
    return g;
}

void PaymentEngine::register_terms(std::string capability, std::vector<x402::ValidatedRequirements> accepts) const {
    (void)put_terms(std::move(capability), std::move(accepts));
}

TermsRegistration PaymentEngine::register_terms_while_held(std::string capability,
                                                           std::vector<x402::ValidatedRequirements> accepts) const {
    const uint64_t g = put_terms(capability, std::move(accepts));
    std::weak_ptr<TermsTable> table = terms_;
    return TermsRegistration([table, capability = std::move(capability), g] {
        auto t = table.lock();
        if (!t) return;
        std::lock_guard lk(t->mu);
        auto it = t->by_capability.find(capability);
        if (it != t->by_capability.end() && it->second.generation == g) t->by_capability.erase(it);
    });
}

void PaymentEngine::withdraw_terms(std::string_view capability) const {
    std::lock_guard lk(terms_->mu);
    if (auto it = terms_->by_capability.find(capability); it != terms_->by_capability.end())
        terms_->by_capability.erase(it);
}

std::optional<RegisteredTerms> PaymentEngine::registered_terms(std::string_view capability) const {
    std::lock_guard lk(terms_->mu);
    auto it = terms_->by_capability.find(capability);
    if (it == terms_->by_capability.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> PaymentEngine::admit_quote(const zere::EntityId& caller, std::string_view capability) const {
    if (!config_.quote_admission) return std::nullopt;
    return config_.quote_admission(caller, capability);
}

uint64_t PaymentEngine::next_quote_issue_ns(uint64_t now) const noexcept {
    uint64_t last = last_quote_issued_ns_->load(std::memory_order_relaxed);
    for (;;) {
        // At the end of time the clock's reading is kept: nothing later is representable.
        const uint64_t issued = now > last || last == UINT64_MAX ? now : last + 1;
        if (last_quote_issued_ns_->compare_exchange_weak(last, std::max(last, issued), std::memory_order_relaxed))
            return issued;
    }
}

rt::Task<Result<void, EngineError>> PaymentEngine::ensure_facilitator_settles(
    std::vector<x402::PaymentRequirements> reqs) const {
    auto supported = co_await config_.facilitator->supported();
    if (!supported)
        co_return std::unexpected(
            EngineError::inconsistent("facilitator /supported: " + supported.error().to_string()));
    if (!*supported || reqs.empty()) co_return Result<void, EngineError>{};
    const auto& kinds = (*supported)->kinds;
    for (const auto& req : reqs) {
        bool found = false;
        for (const auto& k : kinds) found = found || (k.scheme == req.scheme && k.network == req.network);
        if (found) continue;
        std::string offers;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            if (i) offers += ", ";
            offers += fmt::format("({}, {})", kinds[i].scheme, kinds[i].network);
        }
        co_return std::unexpected(EngineError::inconsistent(fmt::format(
            "the settlement backend does not settle ({}, {}) \u2014 refusing to announce a price it cannot honour. It "
            "offers: [{}]",
            req.scheme, req.network, offers)));
    }
    co_return Result<void, EngineError>{};
}

}  // namespace qel::payments::engine
