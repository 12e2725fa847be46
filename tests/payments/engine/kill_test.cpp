// A provider process killed in the middle of a payment: after the claim, after the facilitator moved
// the money, as soon as its billing line is written (before or after the line's mark in the record
// that holds the event), and at random. A restarted provider (stale window 1 s) must
// load its state, never have the facilitator transfer twice for one authorization, and end each
// payment Served with one billing id in the log, or frozen, never lost.
//
// The facilitator keeps its ledger on disk (one file per authorization, made with O_EXCL), as a real
// one would across the provider's restarts, and answers a repeated settle as it is told: with the
// first transfer's id, or as a failure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "payments/engine/fixtures_engine.hpp"
#include "payments/x402/replay_identity.hpp"

namespace qel::payments::engine::test_engine {
namespace {

enum class KillAt : uint8_t { Nowhere, AfterClaim, AfterSettle, AfterBillingLine, Random };

class LedgerFacilitator final : public facilitator::Facilitator {
public:
    LedgerFacilitator(fs::path dir, bool repeat_succeeds, KillAt at, int signal_fd, bool knows_settlements = false)
        : dir_(std::move(dir)), repeat_succeeds_(repeat_succeeds), at_(at), fd_(signal_fd), knows_(knows_settlements) {}

    // A facilitator that can look an authorization up answers with the transfer its ledger holds.
    rt::Task<Result<std::optional<SettlementResponse>, FacilitatorError>> settlement_of(
        const x402::DecodedPaymentPayload& p, const x402::ValidatedRequirements& req) const override {
        if (!knows_) co_return std::optional<SettlementResponse>{};
        const std::string key = *x402::payment_replay_identity(p.document);
        if (!fs::exists(dir_ / key)) co_return std::optional<SettlementResponse>{};
        SettlementResponse s;
        s.success = true;
        s.network = req.requirements.network;
        s.transaction = "ledger:" + key.substr(0, 16);
        co_return std::optional<SettlementResponse>(std::move(s));
    }

    facilitator::VerifierRef descriptor() const override { return {std::nullopt, "ledger"}; }

    rt::Task<Result<VerifyResponse, FacilitatorError>> verify(const x402::DecodedPaymentPayload&,
                                                              const x402::ValidatedRequirements&) const override {
        if (at_ == KillAt::AfterClaim) park();
        VerifyResponse v;
        v.is_valid = true;
        co_return v;
    }

    rt::Task<Result<SettlementResponse, FacilitatorError>> settle(
        const x402::DecodedPaymentPayload& p, const x402::ValidatedRequirements& req) const override {
        const std::string key = *x402::payment_replay_identity(p.document);
        const fs::path entry = dir_ / key;
        const std::string tx = "ledger:" + key.substr(0, 16);
        int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        SettlementResponse s;
        s.network = req.requirements.network;
        s.transaction = tx;
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
            std::ofstream(dir_ / "transfers", std::ios::app) << key << "\n";
            s.success = true;
        } else if (repeat_succeeds_) {
            s.success = true;
        } else {
            s.success = false;
            s.error_reason = "already settled";
        }
        if (at_ == KillAt::AfterSettle) park();
        co_return s;
    }

private:
    void park() const {
        const char k = 'k';
        (void)!::write(fd_, &k, 1);
        // Parked at the kill point until the parent kills it.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    fs::path dir_;
    bool repeat_succeeds_;
    KillAt at_;
    int fd_;
    bool knows_;
};

struct Shared {
    fs::path root;
    registry::AssetRegistry registry = registry::AssetRegistry::builtin_default(zere::EntityId{});
    std::shared_ptr<const zere::EntityKeypair> provider = std::make_shared<zere::EntityKeypair>(seeded_keypair(9));
};

// The child's whole life: one engine, pay until an answer that is not "in progress", report it.
[[noreturn]] void child_provider(const Shared& sh, const PaymentQuote& q, const x402::DecodedPaymentPayload& p,
                                 bool repeat_succeeds, KillAt at, uint64_t stale_ns, uint64_t now_ns, int fd,
                                 int start_fd = -1, bool knows_settlements = false) {
    auto rt = rt::Runtime::create({.worker_threads = 2});
    if (!rt) _exit(3);
    EngineConfig c;
    c.registry = sh.registry;
    c.registry_ref = *sh.registry.registry_ref();
    c.provider = sh.provider;
    c.state_path = sh.root / "state.json";
    c.billing_log_path = sh.root / "billing.jsonl";
    c.facilitator = std::make_shared<LedgerFacilitator>(sh.root / "ledger", repeat_succeeds, at, fd, knows_settlements);
    c.in_flight_stale_ns = stale_ns;
    PaymentEngine engine((*rt)->handle(), c);
    if (start_fd >= 0) {  // wait for the starting shot (the parent closes its end)
        char b;
        while (::read(start_fd, &b, 1) > 0) {
        }
    }
    std::string answer;
    // In progress: the other attempt is running; ask again shortly (bounded).
    for (int i = 0; i < 500; ++i) {
        auto r = rt::block_on((*rt)->handle(), engine.pay(q, p, now_ns + i, VerificationTier::observed()));
        answer = r ? describe(*r) : "join failed";
        if (answer != "in_progress") break;
        // Paces the asks of an in-progress payment (500 at most).
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    answer.push_back('\n');
    (void)!::write(fd, answer.data(), answer.size());
    _exit(0);
}

std::string read_until_newline_or_char(int fd, std::chrono::milliseconds bound, bool one_char) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        if (one_char) return std::string(1, c);
        if (c == '\n') return out;
        out.push_back(c);
    }
    return out;
}

uint64_t wall_ns() { return rt::system_node_clock()->wall_ns(); }

// The log's lines that name the quote, every one counted (its reader keeps one line per billing id;
// the log itself must hold one).
int lines_naming(const fs::path& log, const std::string& quote_id) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(quote_id) != std::string::npos;
    return n;
}

TEST(EngineKill, ThirtyRoundsOfKilledProvidersLoseNoPayment) {
    test::TempDir dir{"qel-engine-kill"};
    Shared sh;
    sh.root = dir.path;
    fs::create_directories(dir.path / "ledger");
    const zere::EntityKeypair payer = seeded_keypair(3);
    std::mt19937 rng(20261228);
    const KillAt plan[] = {KillAt::AfterClaim, KillAt::AfterSettle, KillAt::AfterBillingLine, KillAt::Random};
    int served = 0, frozen = 0;
    for (int round = 0; round < 30; ++round) {
        const KillAt at = plan[round % 4];
        const bool repeat_succeeds = (round / 4) % 2 == 0;
        const uint64_t now = wall_ns();
        const auto req_text = requirements_text();
        auto q = PaymentQuote::new_unsigned(sh.provider->entity_id(), payer.entity_id(), "7/echo", std::nullopt,
                                            *x402::PaymentRequirements::parse_validated(req_text),
                                            *sh.registry.registry_ref(), now, now + 3'600'000'000'000ULL);
        ASSERT_TRUE(sign_quote(q, *sh.provider));
        const auto p = payment(req_text, "round-" + std::to_string(round));
        const std::string key = *x402::payment_replay_identity(p.document);

        int pipe_a[2];
        ASSERT_EQ(::pipe(pipe_a), 0);
        const pid_t a = ::fork();
        ASSERT_GE(a, 0);
        if (a == 0) child_provider(sh, q, p, repeat_succeeds, at, 300'000'000'000ULL, now, pipe_a[1]);
        ::close(pipe_a[1]);
        switch (at) {
            case KillAt::AfterClaim:
            case KillAt::AfterSettle:
                EXPECT_EQ(read_until_newline_or_char(pipe_a[0], std::chrono::seconds(20), true), "k") << round;
                break;
            case KillAt::AfterBillingLine:
                // The line's mark follows the line at once: the kill lands on either side of it.
                for (int i = 0; i < 100'000; ++i) {
                    std::ifstream log(dir.path / "billing.jsonl");
                    const std::string text((std::istreambuf_iterator<char>(log)), {});
                    if (text.find(q.quote_id) != std::string::npos) break;
                    // The kill point's pace while the child runs towards it.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                break;
            case KillAt::Random:
            case KillAt::Nowhere:
                // A seeded kill point in time.
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30'000));
                break;
        }
        ::kill(a, SIGKILL);
        int status = 0;
        ::waitpid(a, &status, 0);
        ::close(pipe_a[0]);

        // the restarted provider, its stale window 1 s, 2 s later
        int pipe_b[2];
        ASSERT_EQ(::pipe(pipe_b), 0);
        const pid_t b = ::fork();
        ASSERT_GE(b, 0);
        if (b == 0)
            child_provider(sh, q, p, repeat_succeeds, KillAt::Nowhere, 1'000'000'000ULL, now + 2'000'000'000ULL,
                           pipe_b[1]);
        ::close(pipe_b[1]);
        const std::string answer = read_until_newline_or_char(pipe_b[0], std::chrono::seconds(30), false);
        ::waitpid(b, &status, 0);
        ::close(pipe_b[0]);

        auto state = load_store_file_now<EngineState>(dir.path / "state.json");
        ASSERT_TRUE(state) << state.error().to_string();
        // The money moved when the authorization's ledger entry exists: the entry is the transfer (made
        // once, with O_EXCL, as a chain spends a nonce once). The "transfers" side log is appended after
        // the entry and a kill can fall between the two, so it is only a lower bound here.
        int moved = fs::exists(dir.path / "ledger" / key) ? 1 : 0;
        {
            std::ifstream transfers(dir.path / "ledger" / "transfers");
            int logged = 0;
            for (std::string line; std::getline(transfers, line);) logged += line == key;
            EXPECT_LE(logged, moved) << round;
        }
        auto events = billing::BillingLog::read_events_now(dir.path / "billing.jsonl");
        ASSERT_TRUE(events) << events.error().to_string();
        const int lines_for_quote = lines_naming(dir.path / "billing.jsonl", q.quote_id);
        const auto& rec = state->quotes.at(q.quote_id);
        if (answer == "served") {
            ++served;
            EXPECT_EQ(moved, 1) << round;
            EXPECT_EQ(lines_for_quote, 1) << round;
            ASSERT_TRUE(rec.billing);
            // marked, or unmarked with where its line is looked for (the mark goes with a later save)
            EXPECT_TRUE(rec.billing_published || rec.billing_log_offset) << round;
        } else {
            ++frozen;
            EXPECT_TRUE(answer.starts_with("rejected: facilitator settle failed: already settled") ||
                        answer.starts_with("rejected: quote is frozen: settlement interrupted and not confirmed"))
                << round << ": " << answer;
            EXPECT_EQ(rec.frozen, "settlement interrupted and not confirmed: already settled") << round;
            EXPECT_EQ(lines_for_quote, 0) << round;
        }
    }
    EXPECT_GT(served, 0);
    RecordProperty("served", served);
    RecordProperty("frozen", frozen);
}

// The facilitator settled, then the provider was killed before it recorded the answer; the facilitator
// refuses the repeated settle as already done. The restarted provider asks the facilitator about the
// authorization and completes: one transfer, one billing line, the service delivered.
TEST(EngineKill, LostSettleAnswerCompletesFromTheFacilitatorsRecord) {
    test::TempDir dir{"qel-engine-lost"};
    Shared sh;
    sh.root = dir.path;
    fs::create_directories(dir.path / "ledger");
    const zere::EntityKeypair payer = seeded_keypair(3);
    for (int round = 0; round < 3; ++round) {
        const uint64_t now = wall_ns();
        const auto req_text = requirements_text();
        auto q = PaymentQuote::new_unsigned(sh.provider->entity_id(), payer.entity_id(), "7/echo", std::nullopt,
                                            *x402::PaymentRequirements::parse_validated(req_text),
                                            *sh.registry.registry_ref(), now, now + 3'600'000'000'000ULL);
        ASSERT_TRUE(sign_quote(q, *sh.provider));
        const auto p = payment(req_text, "lost-" + std::to_string(round));
        const std::string key = *x402::payment_replay_identity(p.document);
        int pipe_a[2];
        ASSERT_EQ(::pipe(pipe_a), 0);
        const pid_t a = ::fork();
        ASSERT_GE(a, 0);
        if (a == 0) child_provider(sh, q, p, false, KillAt::AfterSettle, 300'000'000'000ULL, now, pipe_a[1], -1, true);
        ::close(pipe_a[1]);
        EXPECT_EQ(read_until_newline_or_char(pipe_a[0], std::chrono::seconds(20), true), "k") << round;
        ::kill(a, SIGKILL);
        int status = 0;
        ::waitpid(a, &status, 0);
        ::close(pipe_a[0]);

        int pipe_b[2];
        ASSERT_EQ(::pipe(pipe_b), 0);
        const pid_t b = ::fork();
        ASSERT_GE(b, 0);
        if (b == 0)
            child_provider(sh, q, p, false, KillAt::Nowhere, 1'000'000'000ULL, now + 2'000'000'000ULL, pipe_b[1], -1,
                           true);
        ::close(pipe_b[1]);
        const std::string answer = read_until_newline_or_char(pipe_b[0], std::chrono::seconds(30), false);
        ::waitpid(b, &status, 0);
        ::close(pipe_b[0]);
        EXPECT_EQ(answer, "served") << round;

        std::ifstream transfers(dir.path / "ledger" / "transfers");
        int moved = 0;
        for (std::string line; std::getline(transfers, line);) moved += line == key;
        EXPECT_EQ(moved, 1) << round;
        auto events = billing::BillingLog::read_events_now(dir.path / "billing.jsonl");
        ASSERT_TRUE(events) << events.error().to_string();
        const int lines = lines_naming(dir.path / "billing.jsonl", q.quote_id);
        EXPECT_EQ(lines, 1) << round;
        auto state = load_store_file_now<EngineState>(dir.path / "state.json");
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->quotes.at(q.quote_id).frozen) << round;
    }
}

// Two provider processes handed the same quote and payment at the same moment: the facilitator
// settles once, both answer Served with the one billing event.
TEST(EngineKill, TwoProcessesOneQuoteSettleOnce) {
    test::TempDir dir{"qel-engine-two"};
    Shared sh;
    sh.root = dir.path;
    fs::create_directories(dir.path / "ledger");
    const zere::EntityKeypair payer = seeded_keypair(3);
    for (int round = 0; round < 5; ++round) {
        const uint64_t now = wall_ns();
        const auto req_text = requirements_text();
        auto q = PaymentQuote::new_unsigned(sh.provider->entity_id(), payer.entity_id(), "7/echo", std::nullopt,
                                            *x402::PaymentRequirements::parse_validated(req_text),
                                            *sh.registry.registry_ref(), now, now + 3'600'000'000'000ULL);
        ASSERT_TRUE(sign_quote(q, *sh.provider));
        const auto p = payment(req_text, "two-" + std::to_string(round));
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        pid_t kids[2];
        int outs[2];
        for (int k = 0; k < 2; ++k) {
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            kids[k] = ::fork();
            ASSERT_GE(kids[k], 0);
            if (kids[k] == 0) {
                ::close(start[1]);
                child_provider(sh, q, p, true, KillAt::Nowhere, 300'000'000'000ULL, now + 1, out[1], start[0]);
            }
            ::close(out[1]);
            outs[k] = out[0];
        }
        ::close(start[0]);
        ::close(start[1]);  // both go
        std::string answers[2];
        for (int k = 0; k < 2; ++k) {
            answers[k] = read_until_newline_or_char(outs[k], std::chrono::seconds(30), false);
            int status = 0;
            ::waitpid(kids[k], &status, 0);
            ::close(outs[k]);
        }
        EXPECT_EQ(answers[0], "served") << round;
        EXPECT_EQ(answers[1], "served") << round;
        std::ifstream transfers(dir.path / "ledger" / "transfers");
        int moved = 0;
        const std::string key = *x402::payment_replay_identity(p.document);
        for (std::string line; std::getline(transfers, line);) moved += line == key;
        EXPECT_EQ(moved, 1) << round;
        auto events = billing::BillingLog::read_events_now(dir.path / "billing.jsonl");
        ASSERT_TRUE(events);
        const int lines = lines_naming(dir.path / "billing.jsonl", q.quote_id);
        EXPECT_EQ(lines, 1) << round;
    }
}

}  // namespace
}  // namespace qel::payments::engine::test_engine
