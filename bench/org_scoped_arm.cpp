// Organisation-scoped announcements through the 0x0C04 arm of a member node (the event checks, the
// replay cache, the apply stage with the certificate check, the opening and the index update),
// beside what any receiver must at least spend on the same records: two libsodium Ed25519
// verifications (the record's signature and its certificate's) and one XChaCha20-Poly1305 open.
// Ends with RATIO org_scoped/arm (events/s of the arm over the reference's records/s).

#include <sodium.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ratio.hpp"
#include "runtime/node_clock.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/scoped_receive.hpp"

namespace {

using namespace qel;
using namespace qel::zere;
using namespace qel::zere::org;

constexpr uint64_t kNow = 1'767'225'600;  // the manual clock's start
constexpr size_t kRecords = 1000;         // one round: every record once, each a newer version

EntityKeypair key(uint8_t fill) {
    std::array<uint8_t, 32> s{};
    s.fill(fill);
    return EntityKeypair::from_seed(s);
}

authority::OwnerCert cert_of(const EntityKeypair& org, const Id32& member) {
    authority::OwnerCert c;
    c.org = org.entity_id();
    c.member = member;
    c.not_before = kNow - 10;
    c.not_after = kNow + 86400;
    c.generation = 1;
    c.signature = org.sign(c.signed_bytes());
    return c;
}

class NoFlood final : public ScopedFlood {
public:
    bool flood(uint64_t, Bytes) override { return true; }
};

struct Setup {
    EntityKeypair org = key(0x41);
    EntityKeypair self = key(0x70);
    EntityKeypair announcer = key(0x71);
    Id32 audience_id{};
    std::array<uint8_t, 32> secret{};
    std::vector<std::vector<uint8_t>> events;
    std::vector<ScopedAnnouncement> records;
    std::shared_ptr<authority::NodeAuthority> authority;

    Setup() {
        audience_id.fill(0x5A);
        secret.fill(0x5B);
        const auto cert = cert_of(org, announcer.entity_id());
        const std::vector<std::string> tags = {"qrpc:echo", "qrpc:infer", "qrpc:sum"};
        const auto body = encode_capability_body(tags);
        for (size_t i = 0; i < kRecords; ++i) {
            auto rec = seal_scoped_announcement(announcer, org.entity_id(), cert, audience_id, Id32{}, secret, i + 1,
                                                kNow + 600, body);
            events.push_back(encode_scoped_event(rec->encode(), 1));
            records.push_back(std::move(*rec));
        }
        authority::NodeAuthorityConfig m;
        m.version = 1;
        m.owner_org = org.entity_id();
        m.owner_cert = cert_of(org, self.entity_id());
        m.verification_skew_secs = 60;
        authority::OwnerAudience a;
        a.org_id = m.owner_org;
        a.audience_id = audience_id;
        a.audience_secret = secret;
        auto core = std::make_shared<authority::RevocationStateCore>(
            "/nonexistent/revocation-state.json", authority::SidecarIdentity{}, authority::FloorSnapshot{});
        authority = std::make_shared<authority::NodeAuthority>(core, m, a, "/nonexistent", authority::DirectoryIdentity{});
    }

    std::unique_ptr<OrgScopedReceiver> receiver() const {
        OrgScopedReceiveParts p;
        p.own_entity_id = self.entity_id();
        p.installed_authority = std::make_shared<std::atomic<std::shared_ptr<authority::NodeAuthority>>>(authority);
        p.grant_audiences = std::make_shared<GrantAudienceRegistry>();
        p.index = std::make_shared<OrgScopedIndex>();
        p.generation = std::make_shared<node::GenerationWatch>(0);
        p.clock = std::make_shared<rt::ManualClock>();
        p.flood = std::make_shared<NoFlood>();
        return std::make_unique<OrgScopedReceiver>(std::move(p));
    }
};

const Setup& setup() {
    static const Setup s;
    return s;
}

void BM_ScopedArm(benchmark::State& state) {
    const Setup& s = setup();
    auto rx = s.receiver();
    size_t i = 0;
    for (auto _ : state) {
        if (i == kRecords) {
            // A round replayed into the same cache would be duplicates: a fresh node for the next one.
            state.PauseTiming();
            rx = s.receiver();
            i = 0;
            state.ResumeTiming();
        }
        rx->handle_event(s.events[i], 0x1000 + (i & 63));
        ++i;
    }
    const auto& c = rx->counters();
    if (c.inserted.load() + c.replaced.load() == 0) state.SkipWithError("nothing was applied");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LibsodiumScopedReference(benchmark::State& state) {
    const Setup& s = setup();
    std::vector<std::vector<uint8_t>> signed_bytes;
    std::vector<std::array<uint8_t, kScopedAadLen>> aads;
    for (const auto& r : s.records) {
        signed_bytes.push_back(scoped_announcement_signing_bytes(r));
        aads.push_back(scoped_announcement_aad(r.entity_id, r.org_id, r.audience_id, r.grant_id, r.version,
                                               r.expires_at));
    }
    const auto cert_bytes = s.records[0].owner_cert.signed_bytes();
    std::vector<uint8_t> plain(kMaxScopedPlaintext);
    size_t i = 0;
    int bad = 0;
    for (auto _ : state) {
        const auto& r = s.records[i];
        bad |= crypto_sign_verify_detached(r.signature.data(), signed_bytes[i].data(), signed_bytes[i].size(),
                                           r.entity_id.data());
        bad |= crypto_sign_verify_detached(r.owner_cert.signature.data(), cert_bytes.data(), cert_bytes.size(),
                                           r.owner_cert.org.data());
        unsigned long long n = 0;
        bad |= crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, r.ciphertext.data(),
                                                          r.ciphertext.size(), aads[i].data(), aads[i].size(),
                                                          r.nonce.data(), s.secret.data());
        benchmark::DoNotOptimize(bad);
        i = (i + 1) % kRecords;
    }
    if (bad != 0) state.SkipWithError("a reference check failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ScopedArm);
BENCHMARK(BM_LibsodiumScopedReference);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    qel::bench::RatioReporter reporter;
    reporter.compare({"org_scoped/arm", "BM_ScopedArm", "BM_LibsodiumScopedReference", "events/s",
                      "items_per_second", 0.8});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
