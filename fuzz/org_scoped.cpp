// Organisation-scoped announcements on subprotocol 0x0C04: the event framing, the sealed record, its
// signature, the opening under an audience key and the capability body inside. Mode byte bit 0
// clear: the input is the event. Set: the harness seals a record around an input-chosen padded
// plaintext (length field, body and padding all from the input, so the strict padding rule is
// explored past the tag check) with a fixed key and nonce, signs it and optionally flips one byte.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/org/scoped_ann.hpp"

namespace fz_org_scoped {

using namespace qel;
using namespace qel::zere;
using namespace qel::zere::org;

const EntityKeypair& node_key() {
    static const EntityKeypair k = [] {
        std::array<uint8_t, 32> s{};
        s.fill(0x4E);
        return EntityKeypair::from_seed(s);
    }();
    return k;
}

std::array<uint8_t, 32> audience_key() {
    std::array<uint8_t, 32> k{};
    k.fill(0x11);
    return k;
}

void consume(std::span<const uint8_t> event) {
    auto view = decode_scoped_event(event);
    if (!view) return;
    auto rec = ScopedAnnouncement::decode(view->record);
    if (!rec) return;
    const auto again = rec->encode();
    qel::fuzz::require(std::equal(again.begin(), again.end(), view->record.begin(), view->record.end()));
    qel::fuzz::require(scoped_announcement_signing_bytes(*rec).size() == 348 + rec->ciphertext.size());
    (void)verify_scoped_announcement(*rec);
    const auto key = audience_key();
    auto body = open_scoped_announcement(*rec, key);
    if (!body) return;
    qel::fuzz::require(body->size() <= 5630);
    auto caps = decode_capability_body(*body);
    if (!caps) return;
    std::map<std::string, std::string> meta(caps->metadata.begin(), caps->metadata.end());
    auto back = decode_capability_body(encode_capability_body(caps->tags, meta));
    qel::fuzz::require(back.has_value() && *back == *caps);
}

std::vector<uint8_t> hand_sealed(std::span<const uint8_t> plain) {
    ScopedAnnouncement r;
    r.entity_id = node_key().entity_id();
    r.org_id.fill(0x01);
    r.owner_cert.org = r.org_id;
    r.owner_cert.member = r.entity_id;
    r.audience_id.fill(0x22);
    r.version = 3;
    r.expires_at = 1'800'000'000;
    r.nonce.fill(0x07);
    const auto ad = scoped_announcement_aad(r.entity_id, r.org_id, r.audience_id, r.grant_id, r.version, r.expires_at);
    const auto key = audience_key();
    r.ciphertext.resize(plain.size() + 16);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(r.ciphertext.data(), &clen, plain.data(), plain.size(), ad.data(),
                                               ad.size(), nullptr, r.nonce.data(), key.data());
    r.signature = node_key().sign(scoped_announcement_signing_bytes(r));
    return encode_scoped_event(r.encode(), 0);
}

}  // namespace fz_org_scoped

QEL_FUZZ_TARGET(org_scoped) {
    using namespace fz_org_scoped;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    if ((mode & 1) == 0) {
        consume(in.rest());
        return 0;
    }
    const size_t blocks = in.u8() % 24;
    std::vector<uint8_t> plain(blocks * 256 + in.u8() % 2, 0);
    const auto fill = in.piece16();
    std::copy_n(fill.begin(), std::min(fill.size(), plain.size()), plain.begin());
    auto event = hand_sealed(plain);
    if ((mode & 2) != 0) {
        const size_t at = in.u16() % event.size();
        event[at] ^= in.u8();
    }
    consume(event);
    return 0;
}

QEL_FUZZ_SEEDS(org_scoped) {
    using namespace fz_org_scoped;
    using qel::fuzz::SeedWriter;
    const std::vector<std::string> tags = {"qrpc:echo", "qrpc:infer"};
    const auto body = encode_capability_body(tags, {{"k", "v"}});
    std::vector<uint8_t> padded(256, 0);
    padded[0] = uint8_t(body.size());
    std::copy(body.begin(), body.end(), padded.begin() + 2);
    std::vector<uint8_t> spare(512, 0);
    std::copy(padded.begin(), padded.end(), spare.begin());
    return {
        SeedWriter(0).bytes(hand_sealed(padded)).take(),
        SeedWriter(0).bytes(hand_sealed(spare)).take(),
        SeedWriter(1).u8(1).u8(0).piece16(std::span<const uint8_t>(padded).first(2 + body.size())).take(),
        SeedWriter(3)
            .u8(1)
            .u8(0)
            .piece16(std::span<const uint8_t>(padded).first(2 + body.size()))
            .u16(300)
            .u8(1)
            .take(),
        SeedWriter(1).u8(22).u8(0).piece16(std::vector<uint8_t>{0xFE, 0x15}).take(),
    };
}
