// The responder side of the mesh's Noise handshake (NKpsk0) as an accepting node runs it on a handshake
// datagram: the packet header parse, the handshake flag, then message 1 read by a responder built from
// the node's static key, the PSK and the prologue, the answer written and the session keys derived.
// Mode byte 0: the input is the datagram. Mode 1: a genuine initiator (fixed keys) writes message 1
// with the input as its payload, so that the responder's reading of authentic messages is explored too.

#include <algorithm>
#include <array>

#include "base/bytes.hpp"
#include "crypto/noise.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/connect/connect.hpp"
#include "zere/wire/protocol.hpp"

namespace fz_handshake {

using namespace qel;

std::array<uint8_t, 32> filled(uint8_t seed) {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 3 * i);
    return k;
}

constexpr uint64_t kInitiatorId = 0xA1A2A3A4A5A6A7A8ull;
constexpr uint64_t kResponderId = 0xB1B2B3B4B5B6B7B8ull;

}  // namespace fz_handshake

QEL_FUZZ_TARGET(handshake) {
    using namespace fz_handshake;
    qel::fuzz::FuzzInput in(data, size);
    const auto psk = filled(0x11);
    const auto responder_private = filled(0x22);
    const auto responder_public = crypto::x25519_public_key(responder_private);
    const auto prologue = crypto::mesh_handshake_prologue(kInitiatorId, kResponderId);

    Bytes datagram;
    if ((in.u8() & 1) == 0) {
        datagram = Bytes::copy_from(in.rest());
    } else {
        auto initiator = crypto::build_noise_initiator(psk, responder_public, prologue);
        qel::fuzz::require(initiator.has_value());
        initiator->use_fixed_ephemeral_for_test_vectors(filled(0x33));
        auto msg1 = initiator->write_message(in.rest());
        if (!msg1) return 0;
        datagram = zere::connect::handshake_datagram(*msg1);
    }

    auto packet = zere::QelHeader::parse(datagram, platform::SocketAddr::loopback_v4(7000));
    if (!packet || !packet->header.is_handshake()) return 0;
    auto hs = crypto::build_noise_responder(psk, responder_private, prologue);
    qel::fuzz::require(hs.has_value());
    hs->use_fixed_ephemeral_for_test_vectors(filled(0x44));
    auto read = hs->read_message(packet->payload.span());
    if (!read) return 0;
    auto msg2 = hs->write_message({});
    qel::fuzz::require(msg2.has_value());
    auto keys = std::move(*hs).into_session_keys();
    qel::fuzz::require(keys.has_value());
    return 0;
}

QEL_FUZZ_SEEDS(handshake) {
    using namespace fz_handshake;
    using qel::fuzz::SeedWriter;
    const auto psk = filled(0x11);
    const auto responder_public = crypto::x25519_public_key(filled(0x22));
    auto initiator = crypto::build_noise_initiator(psk, responder_public,
                                                   crypto::mesh_handshake_prologue(kInitiatorId, kResponderId));
    initiator->use_fixed_ephemeral_for_test_vectors(filled(0x33));
    auto msg1 = initiator->write_message({});
    return {
        SeedWriter(0).bytes(zere::connect::handshake_datagram(*msg1).span()).take(),
        SeedWriter(1).take(),
        SeedWriter(1).text("payload").take(),
    };
}
