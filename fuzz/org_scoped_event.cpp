// The receive path of organisation-scoped announcements (0x0C04) on a member node: the per-event
// checks, the replay cache, flooding and the apply stage down to the index. Mode byte bit 0 clear:
// the rest is a sequence of events (u16 length, bytes), each with a sender drawn from the input.
// Set: the harness seals a valid owner-audience record of the node's organisation around an
// input-chosen body, version and hop, optionally flips one byte, and hands it over from the
// announcer (or a relay), possibly several times.

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "runtime/node_clock.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/scoped_receive.hpp"

namespace fz_org_scoped_event {

using namespace qel;
using namespace qel::zere;
using namespace qel::zere::org;

constexpr uint64_t kNow = 1'767'225'600;

EntityKeypair key(uint8_t fill) {
    std::array<uint8_t, 32> s{};
    s.fill(fill);
    return EntityKeypair::from_seed(s);
}
const EntityKeypair& org_key() {
    static const EntityKeypair k = key(0x41);
    return k;
}
const EntityKeypair& announcer() {
    static const EntityKeypair k = key(0x71);
    return k;
}
Id32 audience_id() {
    Id32 id{};
    id.fill(0x5A);
    return id;
}
std::array<uint8_t, 32> audience_secret() {
    std::array<uint8_t, 32> s{};
    s.fill(0x5B);
    return s;
}
uint64_t node_of(const EntityKeypair& k) {
    const Id32 id = k.entity_id();
    return derive_node_id(std::span<const uint8_t, 32>(id));
}

authority::OwnerCert cert_of(const Id32& member) {
    authority::OwnerCert c;
    c.org = org_key().entity_id();
    c.member = member;
    c.not_before = kNow - 10;
    c.not_after = kNow + 86400;
    c.generation = 1;
    c.signature = org_key().sign(c.signed_bytes());
    return c;
}

class NoFlood final : public ScopedFlood {
public:
    bool flood(uint64_t, Bytes) override { return true; }
};

std::unique_ptr<OrgScopedReceiver> receiver() {
    const EntityKeypair self = key(0x70);
    authority::NodeAuthorityConfig m;
    m.version = 1;
    m.owner_org = org_key().entity_id();
    m.owner_cert = cert_of(self.entity_id());
    m.verification_skew_secs = 60;
    authority::OwnerAudience a;
    a.org_id = m.owner_org;
    a.audience_id = audience_id();
    a.audience_secret = audience_secret();
    auto core = std::make_shared<authority::RevocationStateCore>(
        "/nonexistent/revocation-state.json", authority::SidecarIdentity{}, authority::FloorSnapshot{});
    OrgScopedReceiveParts p;
    p.own_entity_id = self.entity_id();
    p.installed_authority = std::make_shared<std::atomic<std::shared_ptr<authority::NodeAuthority>>>(
        std::make_shared<authority::NodeAuthority>(core, m, a, "/nonexistent", authority::DirectoryIdentity{}));
    p.grant_audiences = std::make_shared<GrantAudienceRegistry>();
    p.index = std::make_shared<OrgScopedIndex>();
    p.generation = std::make_shared<node::GenerationWatch>(0);
    p.clock = std::make_shared<rt::ManualClock>();
    p.flood = std::make_shared<NoFlood>();
    return std::make_unique<OrgScopedReceiver>(std::move(p));
}

std::vector<uint8_t> sealed(std::span<const uint8_t> body, uint64_t version, uint8_t hop) {
    const auto secret = audience_secret();
    auto rec = seal_scoped_announcement(announcer(), org_key().entity_id(), cert_of(announcer().entity_id()),
                                        audience_id(), Id32{}, secret, version, kNow + 600, body);
    return rec ? encode_scoped_event(rec->encode(), hop) : std::vector<uint8_t>{};
}

void check_counts(const OrgScopedReceiver& r) {
    const auto& c = r.counters();
    const uint64_t outcomes = c.inserted + c.replaced + c.stale + c.full + c.too_many_capabilities;
    std::lock_guard lock(r.parts().index->index_mutex());
    qel::fuzz::require(r.parts().index->size() <= c.inserted.load());
    qel::fuzz::require(outcomes >= r.parts().index->size());
    qel::fuzz::require(r.replay_cache().size() <= OrgScopedReplayCache::kCapacity);
}

}  // namespace fz_org_scoped_event

QEL_FUZZ_TARGET(org_scoped_event) {
    using namespace fz_org_scoped_event;
    qel::fuzz::FuzzInput in(data, size);
    auto r = receiver();
    const uint8_t mode = in.u8();
    if ((mode & 1) == 0) {
        while (!in.empty()) {
            const uint64_t from = (in.u8() & 1) ? node_of(announcer()) : in.u64();
            const auto event = in.piece16();
            // The receiver checks the signature on the received bytes: they must be the decoded
            // record's own encoding, and the two checks must agree.
            if (event.size() > 2) {
                if (auto rec = ScopedAnnouncement::decode(event.subspan(2))) {
                    const auto wire = event.subspan(2);
                    const auto again = rec->encode();
                    qel::fuzz::require(std::equal(wire.begin(), wire.end(), again.begin(), again.end()));
                    qel::fuzz::require(verify_scoped_announcement(*rec) == verify_scoped_announcement_encoded(wire));
                }
            }
            r->handle_event(event, from);
        }
    } else {
        const auto body = in.piece16();
        const uint64_t version = in.u8();
        const uint8_t hop = in.u8() % 17;
        auto event = sealed(body, version, hop);
        if (event.empty()) return 0;
        if ((mode & 2) != 0) {
            const size_t at = in.u16() % event.size();
            event[at] ^= in.u8();
        }
        const size_t copies = 1 + in.u8() % 3;
        for (size_t i = 0; i < copies; ++i) r->handle_event(event, (mode & 4) ? node_of(announcer()) : 0x1234 + i);
    }
    check_counts(*r);
    return 0;
}

QEL_FUZZ_SEEDS(org_scoped_event) {
    using namespace fz_org_scoped_event;
    using qel::fuzz::SeedWriter;
    const std::vector<std::string> tags = {"qrpc:echo", "qrpc:infer"};
    const auto body = encode_capability_body(tags);
    const auto event = sealed(body, 1, 0);
    return {
        SeedWriter(0).u8(1).u16(uint16_t(event.size())).bytes(event).take(),
        SeedWriter(5).piece16(body).u8(1).u8(0).u8(1).take(),
        SeedWriter(1).piece16(body).u8(2).u8(3).u8(2).take(),
        SeedWriter(7).piece16(body).u8(3).u8(0).u16(330).u8(1).u8(0).take(),
        SeedWriter(1).piece16(std::vector<uint8_t>{0x01, 0x00, 0x00}).u8(1).u8(15).u8(0).take(),
    };
}
