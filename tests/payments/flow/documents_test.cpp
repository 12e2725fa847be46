// Quote documents: the published hash vectors, the reader's checks in order, extension members kept
// and signed, issuing (only an announced entry is priced), signer_supports and the binding bytes.

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "payments/flow/fixtures_flow.hpp"

namespace qel::payments::flow::test_flow {
namespace {

std::string hex_of(std::string_view s) { return hex_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

zere::EntityId filled(uint8_t b) {
    zere::EntityId id{};
    id.fill(b);
    return id;
}

TEST(FlowDocuments, PublishedVectors) {
    EXPECT_EQ(hash_fields_hex("d", {"ab"}), "aaa6ad160ce5b3ef222a0f7462f72d771b394b0f038d4b3aa037dd9ce78942ed");
    x402::PaymentRequirements r;
    r.scheme = "mock";
    r.network = "mock:qel";
    r.amount = "5";
    r.asset = "musd";
    r.pay_to = "p";
    r.max_timeout_seconds = 60;
    const std::string raw = r.to_json();
    ASSERT_EQ(raw.size(), 101u);
    auto h = engine::quote_hashes("7/echo", std::nullopt, raw, registry::RegistryRef{"v", "h"}, filled(2), filled(1),
                                  1'000'000'000'000'000'000ULL);
    EXPECT_EQ(h.terms_hash, "772812f750746b0efac3e17e385316a132d0de85a5f7d8fc51237c0283193937");
    EXPECT_EQ(h.quote_id, "7f654fdb2cbcfe105851d6cd154c6981cf7fb90d8aefa3ad05984417e9125e30");
    // no input hash and an empty one hash alike
    EXPECT_EQ(engine::quote_hashes("7/echo", std::string(), raw, {"v", "h"}, filled(2), filled(1), 1).terms_hash,
              engine::quote_hashes("7/echo", std::nullopt, raw, {"v", "h"}, filled(2), filled(1), 1).terms_hash);
}

struct Signed : FlowFixture {
    PaymentQuote make(const std::string& req = mock_entry(), uint64_t issued = 1000, uint64_t expires = 2000) {
        auto q = PaymentQuote::new_unsigned(provider->entity_id(), payer->entity_id(), "7/echo", std::nullopt,
                                            entry(req), *registry.registry_ref(), issued, expires);
        EXPECT_TRUE(engine::sign_quote(q, *provider));
        return q;
    }
    std::string bytes(const PaymentQuote& q) { return *quote_canonical_bytes(q); }
    std::string check(std::string_view b) {
        auto q = quote_from_signed_bytes(b);
        return q ? "ok" : q.error().to_string();
    }
};

TEST_F(Signed, ReaderChecksInOrder) {
    const auto q = make();
    const std::string good = bytes(q);
    EXPECT_EQ(check(good), "ok");
    auto decoded = quote_from_signed_bytes(good);
    EXPECT_EQ(decoded->requirements.raw, mock_entry());
    EXPECT_EQ(bytes(*decoded), good);

    auto json = nlohmann::json::parse(good);
    auto with = [&](auto edit) {
        auto j = json;
        edit(j);
        return check(j.dump());
    };
    EXPECT_EQ(with([](auto& j) { j["expires_at_ns"] = 1000; }),
              "envelope field invalid: quote expires before (or at) issuance");
    EXPECT_EQ(with([](auto& j) { j["expires_at_ns"] = 3000; }),
              "envelope signature does not verify against the signer identity");
    EXPECT_EQ(with([](auto& j) { j["signature"] = nullptr; }), "envelope is unsigned");
    EXPECT_EQ(with([](auto& j) { j["object"] = "qel.payment.quote@2"; }),
              "envelope object tag mismatch: unsupported_version: qel.payment.quote got @2, this build speaks @1");
    const std::string th = json["terms_hash"];
    std::string upper = th;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(with([&](auto& j) { j["terms_hash"] = upper; }),
              "envelope field invalid: terms_hash mismatch: envelope says " + upper + ", content derives " + th);
    EXPECT_TRUE(
        with([](auto& j) { j["capability"] = "7/other"; }).starts_with("envelope field invalid: terms_hash mismatch"));
    EXPECT_TRUE(
        with([](auto& j) { j["issued_at_ns"] = 1001; }).starts_with("envelope field invalid: quote_id mismatch"));
    std::string dup = good;
    dup.insert(1, R"("capability":"x",)");
    EXPECT_TRUE(check(dup).starts_with("envelope does not canonicalize: duplicate field `capability`")) << check(dup);
    EXPECT_TRUE(check(good + " x").starts_with("envelope does not canonicalize: trailing characters"));
    // padding lost on the requirement entry
    std::string b64 = json["requirements"];
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    if (b64 != json["requirements"].get<std::string>()) {
        EXPECT_NE(with([&](auto& j) { j["requirements"] = b64; }), "ok");
    }
}

TEST_F(Signed, ExtensionMembersAreKeptAndSigned) {
    auto q = make();
    q.extra["zz_note"] = "kept";
    ASSERT_TRUE(engine::sign_quote(q, *provider));
    const auto b = bytes(q);
    auto back = quote_from_signed_bytes(b);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->extra.at("zz_note"), "kept");
    EXPECT_EQ(bytes(*back), b);
    auto j = nlohmann::json::parse(b);
    j["zz_note"] = "changed";
    EXPECT_EQ(check(j.dump()), "envelope signature does not verify against the signer identity");
    j.erase("zz_note");
    EXPECT_EQ(check(j.dump()), "envelope signature does not verify against the signer identity");
    auto f = make();
    f.extra["x"] = 1.5;
    auto s = engine::sign_quote(f, *provider);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "floats are not representable in payment envelopes (got 1.5)");
}

TEST_F(Signed, IssueQuotePricesOnlyAnnouncedEntries) {
    auto e = make_engine({mock_entry("1000")});
    auto ctx = issue_context(e);
    const auto caller = payer->entity_id();
    auto ok = run(issue_quote(ctx, caller, "12/echo", entry(mock_entry("1000"))));
    ASSERT_TRUE(ok) << ok.error();
    auto q = quote_from_signed_bytes(*ok);
    ASSERT_TRUE(q) << q.error().to_string();
    EXPECT_EQ(q->issued_at_ns, clock->wall_ns());
    EXPECT_EQ(q->expires_at_ns, clock->wall_ns() + 60'000'000'000ULL);
    EXPECT_EQ(q->caller, caller);
    EXPECT_EQ(q->capability, "12/echo");

    // a forged template: amount "1", or paid to the payer itself, or the same entry re-spaced
    for (
        const std::string& forged :
        {mock_entry("1"), mock_entry("1000", "payer-self"),
         std::string(
             R"({"scheme":"mock", "network":"mock:qel","amount":"1000","asset":"musd","payTo":"provider-1","maxTimeoutSeconds":60})")}) {
        auto r = run(issue_quote(ctx, caller, "12/echo", entry(forged)));
        ASSERT_FALSE(r) << forged;
        EXPECT_EQ(r.error(),
                  PaymentError::refused("template is not one of the announced accepts[] entries for `12/echo`"));
    }
    auto none = run(issue_quote(ctx, caller, "12/other", entry(mock_entry())));
    EXPECT_EQ(none.error(), PaymentError::refused("no pricing terms for `12/other`"));

    // the registry check and the saturating expiry
    auto e2 = make_engine(
        {R"({"scheme":"mock","network":"mock:qel","amount":"1","asset":"nope","payTo":"p","maxTimeoutSeconds":60})"});
    auto unregistered = run(issue_quote(
        issue_context(e2), caller, "echo",
        entry(
            R"({"scheme":"mock","network":"mock:qel","amount":"1","asset":"nope","payTo":"p","maxTimeoutSeconds":60})")));
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().kind, PaymentError::Kind::Refused);
    EXPECT_TRUE(unregistered.error().message.starts_with("asset `nope` on `mock:qel` is not in registry"))
        << unregistered.error();
    clock->set_wall_ns(UINT64_MAX - 5);
    auto late = run(issue_quote(ctx, caller, "echo", entry(mock_entry())));
    ASSERT_TRUE(late);
    EXPECT_EQ(read_quote(*late)->expires_at_ns, UINT64_MAX);
}

// Two requests of one caller for one entry within one clock reading: two quotes, not one quote twice
// (the second would be reported paid while its one use was already taken). Issue times only rise,
// even when the clock steps back.
TEST_F(Signed, QuotesWithinOneClockReadingGetDistinctIds) {
    auto e = make_engine({mock_entry("1000")});
    auto ctx = issue_context(e);
    const uint64_t now = clock->wall_ns();
    std::vector<PaymentQuote> quotes;
    for (int i = 0; i < 3; ++i) {
        if (i == 2) clock->set_wall_ns(now - 1'000);
        auto b = run(issue_quote(ctx, payer->entity_id(), "12/echo", entry(mock_entry("1000"))));
        ASSERT_TRUE(b) << b.error();
        auto q = quote_from_signed_bytes(*b);
        ASSERT_TRUE(q) << q.error().to_string();
        quotes.push_back(*q);
    }
    EXPECT_EQ(quotes[0].issued_at_ns, now);
    EXPECT_EQ(quotes[1].issued_at_ns, now + 1);
    EXPECT_EQ(quotes[2].issued_at_ns, now + 2);
    EXPECT_EQ(quotes[1].expires_at_ns, now + 1 + 60'000'000'000ULL);
    EXPECT_NE(quotes[0].quote_id, quotes[1].quote_id);
    EXPECT_NE(quotes[1].quote_id, quotes[2].quote_id);
    EXPECT_EQ(quotes[0].terms_hash, quotes[1].terms_hash);
}

TEST_F(Signed, AdmissionHookRefusesFirst) {
    auto c = engine_config();
    c.quote_admission = [](const zere::EntityId&, std::string_view cap) -> std::optional<std::string> {
        return "not for " + std::string(cap);
    };
    auto e = std::make_shared<engine::PaymentEngine>(rt->handle(), c);
    auto r = run(issue_quote(issue_context(e), payer->entity_id(), "echo", entry(mock_entry())));
    EXPECT_EQ(r.error(), PaymentError::refused("admission denied: not for echo"));
}

TEST(FlowDocuments, PricingTermsRead) {
    PricingTerms t;
    t.object = "qel.pricing.terms@1";
    t.provider = filled(2);
    t.capability = "echo";
    t.accepts.push_back(entry(mock_entry()));
    t.asset_registry = {"v", "h"};
    auto text = *t.canonical_bytes();
    auto back = PricingTerms::parse(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->accepts.at(0).raw, mock_entry());
    t.accepts.clear();
    EXPECT_EQ(PricingTerms::parse(*t.canonical_bytes()).error().to_string(),
              "envelope field invalid: qel.pricing.terms@1 with an empty accepts[] prices nothing");
}

TEST(FlowDocuments, SignerSupports) {
    struct NoSigner final : PaymentSigner {
        std::string address() const override { return "a"; }
        rt::Task<SignResult> sign_typed_data(const nlohmann::json&) const override { co_return std::string("x"); }
    };
    SignerMap evm{{"eip155", std::make_shared<NoSigner>()}};
    SignerMap odd{{"cosmos", std::make_shared<NoSigner>()}};
    auto req = [](std::string scheme, std::string network) {
        x402::PaymentRequirements r;
        r.scheme = std::move(scheme);
        r.network = std::move(network);
        return r;
    };
    const struct {
        const SignerMap* signers;
        const char* scheme;
        const char* network;
        bool supported;
    } rows[] = {
        {nullptr, "anything", "mock:qel", true}, {nullptr, "exact", "mock", false},
        {&evm, "exact", "eip155:8453", true},    {nullptr, "exact", "eip155:8453", false},
        {&evm, "upto", "eip155:8453", false},    {&odd, "exact", "cosmos:hub", false},
        {&evm, "exact", "eip155", true},
    };
    const SignerMap empty;
    for (const auto& row : rows)
        EXPECT_EQ(signer_supports(row.signers ? *row.signers : empty, req(row.scheme, row.network)), row.supported)
            << row.scheme << " " << row.network;
}

TEST(FlowDocuments, BindingBytesAndAmounts) {
    const std::string b = invocation_binding_bytes("ab", "echo");
    EXPECT_EQ(hex_of(b), hex_of("qel.payments.invocation_binding@1") + "0200000000000000" + "6162" +
                             "0400000000000000" + hex_of("echo"));
    EXPECT_EQ(binding_tool_name("7/echo/x"), "echo/x");
    EXPECT_EQ(binding_tool_name("echo"), "echo");
    EXPECT_EQ(format_amount(0), "0");
    EXPECT_EQ(format_amount(~u128{0}), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace qel::payments::flow::test_flow
