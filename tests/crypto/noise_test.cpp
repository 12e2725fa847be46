#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "crypto/noise.hpp"
#include "test_util.hpp"

namespace qel::crypto {
namespace {

using test::hex;
using test::unhex;

TEST(Noise, ReproducesPublishedVectorsByteForByte) {
    std::ifstream f(std::string(QEL_VECTORS_DIR) + "/noise-NKpsk0_25519_ChaChaPoly_BLAKE2s.json");
    ASSERT_TRUE(f.good());
    const auto doc = nlohmann::json::parse(f);
    ASSERT_FALSE(doc["vectors"].empty());
    for (const auto& v : doc["vectors"]) {
        ASSERT_EQ(v["protocol_name"], std::string(kNoiseProtocolName));
        auto init =
            build_noise_initiator(unhex(v["init_psks"][0]), unhex(v["init_remote_static"]), unhex(v["init_prologue"]));
        auto resp = build_noise_responder(unhex(v["resp_psks"][0]), unhex(v["resp_static"]), unhex(v["resp_prologue"]));
        ASSERT_TRUE(init && resp);
        const auto ie = unhex(v["init_ephemeral"]);
        const auto re = unhex(v["resp_ephemeral"]);
        init->use_fixed_ephemeral_for_test_vectors(std::span<const uint8_t, 32>(ie.data(), 32));
        resp->use_fixed_ephemeral_for_test_vectors(std::span<const uint8_t, 32>(re.data(), 32));

        const auto& msgs = v["messages"];
        ASSERT_GE(msgs.size(), 2u);
        // Handshake: message 1 from the initiator, message 2 from the responder.
        for (size_t i = 0; i < 2; ++i) {
            HandshakeState& writer = i == 0 ? *init : *resp;
            HandshakeState& reader = i == 0 ? *resp : *init;
            const auto payload = unhex(msgs[i]["payload"]);
            auto ct = writer.write_message(payload);
            ASSERT_TRUE(ct) << ct.error().message;
            EXPECT_EQ(hex(*ct), std::string(msgs[i]["ciphertext"])) << "message " << i;
            auto pt = reader.read_message(*ct);
            ASSERT_TRUE(pt) << pt.error().message;
            EXPECT_EQ(*pt, payload);
        }
        ASSERT_TRUE(init->is_finished() && resp->is_finished());
        EXPECT_EQ(hex(init->handshake_hash()), std::string(v["handshake_hash"]));
        EXPECT_EQ(hex(resp->handshake_hash()), std::string(v["handshake_hash"]));

        // Transport messages through the split keys alternate direction, starting with the initiator.
        auto isplit = init->split();
        auto rsplit = resp->split();
        ASSERT_TRUE(isplit && rsplit);
        for (size_t i = 2; i < msgs.size(); ++i) {
            const bool from_initiator = i % 2 == 0;
            CipherState& tx = from_initiator ? isplit->first : rsplit->second;
            CipherState& rx = from_initiator ? rsplit->first : isplit->second;
            const auto payload = unhex(msgs[i]["payload"]);
            auto ct = tx.encrypt_with_ad({}, payload);
            ASSERT_TRUE(ct);
            EXPECT_EQ(hex(*ct), std::string(msgs[i]["ciphertext"])) << "message " << i;
            auto pt = rx.decrypt_with_ad({}, *ct);
            ASSERT_TRUE(pt);
            EXPECT_EQ(*pt, payload);
        }
    }
}

TEST(Noise, ProtocolNameParsing) {
    auto ok = NoiseParams::parse(kNoiseProtocolName);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->base_pattern, "NK");
    EXPECT_EQ(ok->psk_positions, std::vector<uint8_t>{0});
    for (const char* bad :
         {"Noise_XXpsk0_25519_ChaChaPoly_BLAKE2s", "Noise_NKpsk0_448_ChaChaPoly_BLAKE2s",
          "Noise_NKpsk0_25519_AESGCM_BLAKE2s", "Noise_NKpsk0_25519_ChaChaPoly_SHA256", "Noise_NKpsk0_25519_ChaChaPoly",
          "Nosie_NKpsk0_25519_ChaChaPoly_BLAKE2s", "Noise_NKpsk9_25519_ChaChaPoly_BLAKE2s", ""})
        EXPECT_FALSE(NoiseParams::parse(bad)) << bad;
}

struct Node {
    NoiseStaticKeypair keys = noise_generate_static_keypair();
};

std::array<uint8_t, 32> psk_of(uint8_t b) {
    std::array<uint8_t, 32> p{};
    p.fill(b);
    return p;
}

TEST(Noise, TwoEndpointsDeriveMatchingSessionKeys) {
    Node responder;
    const uint64_t init_id = 0x1122334455667788ull, resp_id = 0x99aabbccddeeff00ull;
    const auto psk = psk_of(7);
    const auto prologue = mesh_handshake_prologue(init_id, resp_id);
    EXPECT_EQ(std::string(prologue.begin(), prologue.begin() + 16), "qel-handshake-v1");
    EXPECT_EQ(hex(std::span(prologue).subspan(16)), "887766550000000000ffeedd00000000");

    for (bool routed : {false, true}) {
        auto init = build_noise_initiator(psk, responder.keys.public_key(), prologue);
        auto resp = build_noise_responder(psk, responder.keys.private_key(), prologue);
        ASSERT_TRUE(init && resp);
        std::vector<uint8_t> p1;
        if (routed)
            for (int i = 0; i < 8; ++i) p1.push_back(static_cast<uint8_t>(init_id >> (8 * i)));
        auto m1 = init->write_message(p1);
        ASSERT_TRUE(m1);
        EXPECT_EQ(m1->size(), routed ? 56u : 48u);
        auto got = resp->read_message(*m1);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, p1);
        auto m2 = resp->write_message({});
        ASSERT_TRUE(m2);
        EXPECT_EQ(m2->size(), 48u);
        ASSERT_TRUE(init->read_message(*m2));

        auto ik = std::move(*init).into_session_keys();
        auto rk = std::move(*resp).into_session_keys();
        ASSERT_TRUE(ik && rk);
        EXPECT_EQ(ik->session_id, rk->session_id);
        EXPECT_EQ(ik->tx_key, rk->rx_key);
        EXPECT_EQ(ik->rx_key, rk->tx_key);
        EXPECT_EQ(ik->route_hop_tx, rk->route_hop_rx);
        EXPECT_EQ(ik->route_hop_rx, rk->route_hop_tx);
        EXPECT_NE(ik->tx_key, ik->rx_key);
        EXPECT_NE(ik->tx_key, ik->route_hop_tx);
        // NK gives the responder no static key of the initiator.
        EXPECT_EQ(rk->remote_static, Key32{});
        EXPECT_TRUE(
            std::equal(ik->remote_static.begin(), ik->remote_static.end(), responder.keys.public_key().begin()));
    }
}

// A responder built from its whole keypair, with its ephemeral drawn before message 1, speaks the same
// handshake: byte for byte with a fixed ephemeral (which a prepared one never replaces), and with
// matching keys and a fresh ephemeral per handshake otherwise.
TEST(Noise, AResponderFromItsKeypairWithAPreparedEphemeralSpeaksTheSameHandshake) {
    std::ifstream f(std::string(QEL_VECTORS_DIR) + "/noise-NKpsk0_25519_ChaChaPoly_BLAKE2s.json");
    ASSERT_TRUE(f.good());
    const auto doc = nlohmann::json::parse(f);
    for (const auto& v : doc["vectors"]) {
        const auto priv = unhex(v["resp_static"]);
        ASSERT_EQ(priv.size(), 32u);
        NoiseStaticKeypair kp;
        std::copy(priv.begin(), priv.end(), kp.bytes.begin());
        const Key32 pub = x25519_public_key(std::span<const uint8_t, 32>(priv.data(), 32));
        std::copy(pub.begin(), pub.end(), kp.bytes.begin() + 32);

        auto init =
            build_noise_initiator(unhex(v["init_psks"][0]), unhex(v["init_remote_static"]), unhex(v["init_prologue"]));
        auto resp = build_noise_responder(unhex(v["resp_psks"][0]), kp, unhex(v["resp_prologue"]));
        ASSERT_TRUE(init && resp);
        const auto ie = unhex(v["init_ephemeral"]);
        const auto re = unhex(v["resp_ephemeral"]);
        init->use_fixed_ephemeral_for_test_vectors(std::span<const uint8_t, 32>(ie.data(), 32));
        resp->use_fixed_ephemeral_for_test_vectors(std::span<const uint8_t, 32>(re.data(), 32));
        resp->prepare_ephemeral();
        const auto& msgs = v["messages"];
        auto m1 = init->write_message(unhex(msgs[0]["payload"]));
        ASSERT_TRUE(m1);
        ASSERT_TRUE(resp->read_message(*m1));
        auto m2 = resp->write_message(unhex(msgs[1]["payload"]));
        ASSERT_TRUE(m2);
        EXPECT_EQ(hex(*m2), std::string(msgs[1]["ciphertext"]));
        ASSERT_TRUE(init->read_message(*m2));
        EXPECT_EQ(hex(resp->handshake_hash()), std::string(v["handshake_hash"]));
    }

    Node responder;
    const auto psk = psk_of(3);
    const auto prologue = mesh_handshake_prologue(1, 2);
    std::vector<std::vector<uint8_t>> answers;
    for (int round = 0; round < 2; ++round) {
        auto init = build_noise_initiator(psk, responder.keys.public_key(), prologue);
        auto resp = build_noise_responder(psk, responder.keys, prologue);
        ASSERT_TRUE(init && resp);
        resp->prepare_ephemeral();
        auto m1 = init->write_message({});
        ASSERT_TRUE(m1 && resp->read_message(*m1));
        auto m2 = resp->write_message({});
        ASSERT_TRUE(m2 && init->read_message(*m2));
        answers.push_back(*m2);
        auto ik = std::move(*init).into_session_keys();
        auto rk = std::move(*resp).into_session_keys();
        ASSERT_TRUE(ik && rk);
        EXPECT_EQ(ik->tx_key, rk->rx_key);
        EXPECT_EQ(ik->rx_key, rk->tx_key);
    }
    // Message 2 opens with the responder's ephemeral: a new one each handshake.
    EXPECT_FALSE(std::equal(answers[0].begin(), answers[0].begin() + 32, answers[1].begin()));
}

// An initiator given an ephemeral drawn ahead sends that key in message 1 and finishes the handshake
// with matching keys; a second one given while the first waits is dropped, never replacing it.
TEST(Noise, AnInitiatorWithAnEphemeralDrawnAheadSendsItAndFinishes) {
    Node responder;
    const auto psk = psk_of(4);
    const auto prologue = mesh_handshake_prologue(1, 2);
    auto init = build_noise_initiator(psk, responder.keys.public_key(), prologue);
    auto resp = build_noise_responder(psk, responder.keys, prologue);
    ASSERT_TRUE(init && resp);
    NoiseEphemeral first = NoiseEphemeral::draw();
    NoiseEphemeral second = NoiseEphemeral::draw();
    const Key32 sent = first.public_key();
    ASSERT_NE(sent, second.public_key());
    init->use_ephemeral(std::move(first));
    init->use_ephemeral(std::move(second));
    EXPECT_EQ(first.public_key(), Key32{});  // moved from: nothing of the key is left behind
    auto m1 = init->write_message({});
    ASSERT_TRUE(m1);
    ASSERT_GE(m1->size(), 32u);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), m1->begin()));
    ASSERT_TRUE(resp->read_message(*m1));
    auto m2 = resp->write_message({});
    ASSERT_TRUE(m2 && init->read_message(*m2));
    auto ik = std::move(*init).into_session_keys();
    auto rk = std::move(*resp).into_session_keys();
    ASSERT_TRUE(ik && rk);
    EXPECT_EQ(ik->tx_key, rk->rx_key);
    EXPECT_EQ(ik->session_id, rk->session_id);
}

// The responder's ee computed ahead, on another thread while message 1 is read, gives the handshake
// the ee token would have computed; a value given for another ephemeral is ignored, and one that is
// wrong for the right ephemeral is what message 2 then carries (the initiator refuses it).
TEST(Noise, AResponderEeComputedAheadOnAnotherThreadGivesTheSameHandshake) {
    Node responder;
    const auto psk = psk_of(5);
    const auto prologue = mesh_handshake_prologue(1, 2);
    enum class Ahead { Right, OtherEphemeral, WrongValue };
    for (Ahead ahead : {Ahead::Right, Ahead::OtherEphemeral, Ahead::WrongValue}) {
        auto init = build_noise_initiator(psk, responder.keys.public_key(), prologue);
        auto resp = build_noise_responder(psk, responder.keys, prologue);
        ASSERT_TRUE(init && resp);
        std::array<uint8_t, 32> zero{};
        EXPECT_FALSE(resp->ephemeral_dh(zero));  // nothing prepared yet
        resp->prepare_ephemeral();
        EXPECT_FALSE(resp->ephemeral_dh(zero));  // a low-order key is refused, as the token refuses it
        auto m1 = init->write_message({});
        ASSERT_TRUE(m1 && m1->size() >= 32);
        std::array<uint8_t, 32> init_e{};
        std::copy_n(m1->begin(), 32, init_e.begin());
        std::optional<Key32> ee;
        std::thread helper([&] { ee = resp->ephemeral_dh(init_e); });
        auto read = resp->read_message(*m1);
        helper.join();
        ASSERT_TRUE(read && ee);
        if (ahead == Ahead::Right) resp->use_ephemeral_dh(init_e, *ee);
        if (ahead == Ahead::OtherEphemeral) {
            Key32 other = NoiseEphemeral::draw().public_key();
            Key32 wrong = *ee;
            wrong[0] ^= 1;
            resp->use_ephemeral_dh(other, wrong);
        }
        if (ahead == Ahead::WrongValue) {
            (*ee)[0] ^= 1;
            resp->use_ephemeral_dh(init_e, *ee);
        }
        auto m2 = resp->write_message({});
        ASSERT_TRUE(m2);
        if (ahead == Ahead::WrongValue) {
            EXPECT_FALSE(init->read_message(*m2));
            continue;
        }
        ASSERT_TRUE(init->read_message(*m2));
        auto ik = std::move(*init).into_session_keys();
        auto rk = std::move(*resp).into_session_keys();
        ASSERT_TRUE(ik && rk);
        EXPECT_EQ(ik->tx_key, rk->rx_key);
        EXPECT_EQ(ik->rx_key, rk->tx_key);
        EXPECT_EQ(ik->session_id, rk->session_id);
    }
}

TEST(Noise, ResponderRefusesMismatchedHandshakes) {
    Node responder, other;
    const auto good = mesh_handshake_prologue(1, 2);
    struct Case {
        const char* name;
        std::array<uint8_t, 32> init_psk;
        std::span<const uint8_t, 32> responder_public;
        std::array<uint8_t, 32> init_prologue;
    } cases[] = {
        {"different PSK", psk_of(8), responder.keys.public_key(), good},
        {"wrong responder key", psk_of(7), other.keys.public_key(), good},
        {"initiator id differs", psk_of(7), responder.keys.public_key(), mesh_handshake_prologue(3, 2)},
        {"responder id differs", psk_of(7), responder.keys.public_key(), mesh_handshake_prologue(1, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto init = build_noise_initiator(c.init_psk, c.responder_public, c.init_prologue);
        auto resp = build_noise_responder(psk_of(7), responder.keys.private_key(), good);
        ASSERT_TRUE(init && resp);
        auto m1 = init->write_message({});
        ASSERT_TRUE(m1);
        auto r = resp->read_message(*m1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "decrypt failed");
        // Nothing of a failed attempt can be used.
        EXPECT_FALSE(resp->write_message({}));
        EXPECT_EQ(std::move(*resp).into_session_keys().error().message, "handshake not finished");
    }
}

TEST(Noise, TamperedSecondMessageFailsAtTheInitiator) {
    Node responder;
    auto init = build_noise_initiator(psk_of(1), responder.keys.public_key(), {});
    auto resp = build_noise_responder(psk_of(1), responder.keys.private_key(), {});
    auto m1 = init->write_message({});
    ASSERT_TRUE(resp->read_message(*m1));
    auto m2 = resp->write_message({});
    ASSERT_TRUE(m2);
    (*m2)[40] ^= 1;
    EXPECT_FALSE(init->read_message(*m2));
    EXPECT_FALSE(init->is_finished());
}

TEST(Noise, PrologueUsesOnlyLow32BitsOfNodeIds) {
    EXPECT_EQ(mesh_handshake_prologue(0xAAAA000012345678ull, 0xBBBB0000ABCDEF01ull),
              mesh_handshake_prologue(0x0000000012345678ull, 0xFFFF0000ABCDEF01ull));
    EXPECT_NE(mesh_handshake_prologue(1, 2), mesh_handshake_prologue(2, 1));
}

TEST(Noise, ConstructorAndOrderErrors) {
    Node responder;
    const std::vector<uint8_t> short_key(31, 1);
    EXPECT_EQ(build_noise_initiator(psk_of(1), short_key, {}).error().message,
              "failed to set remote key: key must be 32 bytes");
    EXPECT_EQ(build_noise_responder(psk_of(1), short_key, {}).error().message,
              "failed to set local key: key must be 32 bytes");
    EXPECT_EQ(build_noise_initiator(short_key, responder.keys.public_key(), {}).error().message,
              "failed to build initiator: pre-shared key must be 32 bytes");
    EXPECT_EQ(build_noise_responder(short_key, responder.keys.private_key(), {}).error().message,
              "failed to build responder: pre-shared key must be 32 bytes");

    auto init = build_noise_initiator(psk_of(1), responder.keys.public_key(), {});
    ASSERT_TRUE(init);
    EXPECT_EQ(init->read_message(std::vector<uint8_t>(48)).error().message, "not our turn to read");
    auto resp = build_noise_responder(psk_of(1), responder.keys.private_key(), {});
    EXPECT_EQ(resp->write_message({}).error().message, "not our turn to write");
    EXPECT_EQ(resp->read_message(std::vector<uint8_t>(20)).error().message, "message too short");
    EXPECT_EQ(std::move(*init).into_session_keys().error().message, "handshake not finished");
}

TEST(Noise, StaticKeypairsAreFreshAndConsistent) {
    auto a = noise_generate_static_keypair();
    auto b = noise_generate_static_keypair();
    EXPECT_NE(a.bytes, b.bytes);
    const auto pub = x25519_public_key(a.private_key());
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), a.public_key().begin()));
}

}  // namespace
}  // namespace qel::crypto
