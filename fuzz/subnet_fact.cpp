// Subnet control facts, as the subnet control channel hands them to the subnet state. Mode byte bit 0
// clear: the rest of the input is the fact, decoded (a decoded fact must encode back to the same bytes)
// and applied against one configured authority. Set: the harness builds a fact of an input-chosen kind
// and fields, signs it with the authority's root, flips one input-chosen byte and applies it, so that
// the checks behind the signature are explored as well as the decoder.

#include <array>
#include <memory>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/subnet/control.hpp"

namespace fz_subnet_fact {

using namespace qel;
using namespace qel::zere;
using namespace qel::zere::subnet;

constexpr uint64_t kNow = 1'800'000'000;

const EntityKeypair& root() {
    static const EntityKeypair k = [] {
        std::array<uint8_t, 32> s{};
        s.fill(0x51);
        return EntityKeypair::from_seed(s);
    }();
    return k;
}

AuthorityId authority() {
    AuthorityId a{};
    a.fill(0xA1);
    return a;
}

void apply(std::span<const uint8_t> bytes) {
    static const std::vector<SubnetAuthority> authorities{{authority(), {root().entity_id()}, 3600}};
    SubnetAuth auth(1, FactTableLimits{8, 8});
    SubnetFloors floors(1, FactTableLimits{8, 8});
    PeerAttachmentTable attachments;
    attachments.insert_or_assign(1, PeerAttachment{authority(), 0});
    auto first = SubnetAuth::apply_control_fact(bytes, authorities, auth, floors, attachments, kNow);
    auto again = SubnetAuth::apply_control_fact(bytes, authorities, auth, floors, attachments, kNow);
    // The same fact twice: the same verdict, and never applied the second time.
    qel::fuzz::require(first.has_value() == again.has_value());
    if (again) qel::fuzz::require(!again->applied);
}

FactHeader header(qel::fuzz::FuzzInput& in) {
    return FactHeader{authority(), SubnetId(in.u32()), in.u32(), root().entity_id()};
}

}  // namespace fz_subnet_fact

QEL_FUZZ_TARGET(subnet_fact) {
    using namespace fz_subnet_fact;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    if ((mode & 1) == 0) {
        const auto bytes = in.rest();
        if (auto fact = decode_control_fact(bytes)) {
            const auto again = encode_control_fact(*fact);
            qel::fuzz::require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
        }
        apply(bytes);
        return 0;
    }
    const FactHeader h = header(in);
    const uint64_t sequence = in.u64();
    ControlFact fact;
    switch ((mode >> 1) & 3) {
        case 0: fact = SubnetDescriptor{h, sequence, {}, {}}; break;
        case 1: {
            const uint64_t nb = kNow - 120 + in.u8();
            fact = GatewayAdvertisement{h, {}, sequence, nb, nb + 1 + in.u8(), {}};
            break;
        }
        case 2: {
            std::vector<uint64_t> entries(in.u8() % 17);
            for (auto& e : entries) e = in.u64();
            const uint64_t nb = kNow - 120 + in.u8();
            fact = ExportPolicy{h, std::move(entries), sequence, nb, nb + 1 + in.u8(), {}};
            break;
        }
        default: fact = RevocationFloor{h, in.u32(), sequence, {}, {}}; break;
    }
    const auto sig = root().sign(control_fact_signed_bytes(fact));
    std::visit([&](auto& f) { std::copy(sig.begin(), sig.end(), f.signature.begin()); }, fact);
    auto bytes = encode_control_fact(fact);
    if (!in.empty()) {
        const size_t at = in.u16() % bytes.size();
        bytes[at] ^= in.u8();
    }
    apply(bytes);
    return 0;
}

QEL_FUZZ_SEEDS(subnet_fact) {
    using qel::fuzz::SeedWriter;
    std::vector<std::vector<uint8_t>> seeds;
    // Signed facts of each kind, untouched and with a byte flipped.
    for (uint8_t kind = 0; kind < 4; ++kind) {
        const uint8_t mode = static_cast<uint8_t>(1 | kind << 1);
        seeds.push_back(SeedWriter(mode).u32(0x0A010000).u32(3).u64(7).u8(3).u8(60).u8(200).take());
        seeds.push_back(SeedWriter(mode).u32(0x0A000000).u32(1).u64(1).u8(0).u8(120).u8(5).u16(40).u8(0x10).take());
    }
    // Raw bytes: a well-formed but unsigned descriptor and a truncated header.
    std::vector<uint8_t> descriptor(154, 0);
    descriptor[0] = 1;
    descriptor[1] = 1;
    seeds.push_back(SeedWriter(0).bytes(descriptor).take());
    seeds.push_back(SeedWriter(0).u8(4).u8(1).u32(0).take());
    return seeds;
}
