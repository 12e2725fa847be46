#pragma once
// The Noise handshake "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s" (CipherState, SymmetricState and
// HandshakeState of the Noise Protocol Framework) on libsodium and libb2. The protocol name is parsed
// at every use and is the single source of the handshake's parameters.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "crypto/session.hpp"

namespace qel::crypto {

inline constexpr std::string_view kNoiseProtocolName = "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kNoiseMaxMessageLen = 65535;
inline constexpr size_t kNoiseTagLen = 16;
inline constexpr size_t kNoiseDhLen = 32;

// The parameters named by a protocol name "Noise_<pattern>_<dh>_<cipher>_<hash>". Only the parameters
// this system speaks are accepted: the NK pattern with psk modifiers, 25519, ChaChaPoly, BLAKE2s.
struct NoiseParams {
    std::string name;
    std::string base_pattern;            // "NK"
    std::vector<uint8_t> psk_positions;  // from the "pskN" modifiers, in the order given
    std::string dh, cipher, hash;

    static Result<NoiseParams, TextError> parse(std::string_view name);
};

// A Noise static keypair: the X25519 private key then its public key. Wiped on release.
struct NoiseStaticKeypair {
    std::array<uint8_t, 64> bytes{};

    NoiseStaticKeypair() = default;
    NoiseStaticKeypair(const NoiseStaticKeypair&) = default;
    NoiseStaticKeypair& operator=(const NoiseStaticKeypair&) = default;
    ~NoiseStaticKeypair();
    std::span<const uint8_t, 32> private_key() const noexcept {
        return std::span<const uint8_t, 64>(bytes).first<32>();
    }
    std::span<const uint8_t, 32> public_key() const noexcept { return std::span<const uint8_t, 64>(bytes).last<32>(); }
};

// A fresh X25519 keypair for the node's lifetime, from the operating system's random generator.
NoiseStaticKeypair noise_generate_static_keypair();

// The X25519 public key of a private key.
Key32 x25519_public_key(std::span<const uint8_t, 32> private_key) noexcept;

// ChaCha20-Poly1305 (IETF) keyed state with the 64-bit Noise nonce counter.
class CipherState {
public:
    CipherState() = default;
    CipherState(const CipherState&) = default;
    CipherState& operator=(const CipherState&) = default;
    ~CipherState();

    void initialize_key(std::optional<Key32> key) noexcept;
    bool has_key() const noexcept { return has_key_; }
    void set_nonce(uint64_t n) noexcept { n_ = n; }
    uint64_t nonce() const noexcept { return n_; }

    // Without a key the plaintext passes unchanged. Errors: "nonce exhausted", "decrypt failed",
    // "ciphertext too short".
    Result<std::vector<uint8_t>, TextError> encrypt_with_ad(std::span<const uint8_t> ad,
                                                            std::span<const uint8_t> plaintext);
    Result<std::vector<uint8_t>, TextError> decrypt_with_ad(std::span<const uint8_t> ad,
                                                            std::span<const uint8_t> ciphertext);

private:
    Key32 k_{};
    bool has_key_ = false;
    uint64_t n_ = 0;
};

class SymmetricState {
public:
    explicit SymmetricState(std::string_view protocol_name) noexcept;
    SymmetricState(const SymmetricState&) = default;
    SymmetricState& operator=(const SymmetricState&) = default;
    ~SymmetricState();

    void mix_key(std::span<const uint8_t> input_key_material) noexcept;
    void mix_hash(std::span<const uint8_t> data) noexcept;
    void mix_key_and_hash(std::span<const uint8_t> input_key_material) noexcept;
    const Key32& handshake_hash() const noexcept { return h_; }
    Result<std::vector<uint8_t>, TextError> encrypt_and_hash(std::span<const uint8_t> plaintext);
    Result<std::vector<uint8_t>, TextError> decrypt_and_hash(std::span<const uint8_t> ciphertext);
    // The two keys of Split: k1 (the initiator's sending key) and k2.
    std::pair<Key32, Key32> split_keys() const noexcept;
    std::pair<CipherState, CipherState> split() const noexcept;

private:
    CipherState cs_;
    Key32 ck_{};
    Key32 h_{};
};

class HandshakeState;

// A fresh ephemeral X25519 keypair for one handshake's `e` token, drawn from the operating system's
// random generator ahead of the message that carries it (as the token itself would draw it), so that
// writing that message costs one scalar multiplication less. Moved into exactly one handshake
// (HandshakeState::use_ephemeral); wiped on release.
class NoiseEphemeral {
public:
    static NoiseEphemeral draw() noexcept;
    NoiseEphemeral(NoiseEphemeral&& o) noexcept;
    NoiseEphemeral& operator=(NoiseEphemeral&& o) noexcept;
    NoiseEphemeral(const NoiseEphemeral&) = delete;
    NoiseEphemeral& operator=(const NoiseEphemeral&) = delete;
    ~NoiseEphemeral();
    const Key32& public_key() const noexcept { return pub_; }

private:
    friend class HandshakeState;
    NoiseEphemeral() = default;
    Key32 priv_{};
    Key32 pub_{};
};

class HandshakeState {
public:
    HandshakeState(HandshakeState&&) noexcept = default;
    HandshakeState& operator=(HandshakeState&&) noexcept = default;
    HandshakeState& operator=(const HandshakeState&) = delete;
    ~HandshakeState();

    // A copy of the state, secrets included (both copies wipe theirs when dropped): a step that may
    // fail on untrusted input can be tried on the copy, leaving this state usable. Never copied
    // implicitly.
    HandshakeState clone() const { return HandshakeState(*this); }

    bool initiator() const noexcept { return initiator_; }
    bool is_finished() const noexcept { return finished_; }
    // True when the next step of this side is writing a message.
    bool is_my_turn() const noexcept;

    // Message 1 (psk, e, es) or 2 (e, ee) with `payload`. Errors: "handshake already finished",
    // "not our turn to write", "message too long", "dh failed".
    Result<std::vector<uint8_t>, TextError> write_message(std::span<const uint8_t> payload);
    // Returns the decrypted payload. Errors: "handshake already finished", "not our turn to read",
    // "message too short", "message too long", "dh failed", "decrypt failed".
    Result<std::vector<uint8_t>, TextError> read_message(std::span<const uint8_t> message);

    const Key32& handshake_hash() const noexcept { return ss_.handshake_hash(); }
    // The peer's static public key as the handshake knows it (absent on the responder side of NK).
    std::optional<Key32> remote_static() const noexcept;
    // The transport cipher states of a finished handshake: (initiator->responder, responder->initiator).
    Result<std::pair<CipherState, CipherState>, TextError> split() const;

    // The session keys of a finished handshake; consumes the state. Errors: "handshake not finished",
    // "transport mode failed: {}".
    Result<SessionKeys, TextError> into_session_keys() &&;

    // Uses `private_key` as the next ephemeral instead of a random one. Only for reproducing the
    // published test vectors: a fixed ephemeral destroys the handshake's forward secrecy.
    void use_fixed_ephemeral_for_test_vectors(std::span<const uint8_t, 32> private_key) noexcept;

    // Draws this side's next ephemeral keypair now (a fresh random one, as the `e` token would), so
    // that writing the `e` token later costs no scalar multiplication: a responder prepares it while
    // it waits for message 1. Nothing when one is prepared or fixed already.
    void prepare_ephemeral() noexcept;
    // Takes `e` as this side's next ephemeral (one drawn ahead, see NoiseEphemeral). Nothing when one
    // is prepared or fixed already; `e` is wiped either way.
    void use_ephemeral(NoiseEphemeral&& e) noexcept;

    // The DH of this side's prepared ephemeral with `remote_public`, the peer's ephemeral as its
    // message carries it: the responder's ee needs nothing of message 1 but that key, so it can be
    // computed on another thread while this one reads message 1 (and its es). It reads only the
    // prepared ephemeral, which read_message does not touch, so the two may run at once. Nothing when
    // no ephemeral is prepared or the DH refuses the key (the token then fails as it would have).
    std::optional<Key32> ephemeral_dh(std::span<const uint8_t, 32> remote_public) const noexcept;
    // Takes `shared`, computed by ephemeral_dh for `remote_public`, as the DH of the ee token. It is
    // used only if the token comes with that remote ephemeral and the ephemeral it was computed from;
    // otherwise the token computes its own. Wiped once used and with the state.
    void use_ephemeral_dh(std::span<const uint8_t, 32> remote_public, const Key32& shared) noexcept;

private:
    friend Result<HandshakeState, TextError> build_noise_state(bool, std::string_view, std::span<const uint8_t>,
                                                               std::span<const uint8_t>, std::span<const uint8_t>);
    friend Result<HandshakeState, TextError> build_noise_responder(std::span<const uint8_t>, const NoiseStaticKeypair&,
                                                                   std::span<const uint8_t>);
    HandshakeState(const NoiseParams& params, bool initiator);
    HandshakeState(const HandshakeState&) = default;

    enum class Token : uint8_t { e, s, ee, es, se, ss, psk };
    Result<void, TextError> dh_into(const Key32& priv, const Key32& pub);
    Result<void, TextError> mix_shared_token(Token t);

    SymmetricState ss_;
    bool initiator_ = false;
    bool finished_ = false;
    bool failed_ = false;  // a failed step leaves the state unusable
    size_t message_index_ = 0;
    std::vector<std::vector<Token>> messages_;
    bool psk_mode_ = false;
    Key32 psk_{};
    std::optional<Key32> s_priv_, s_pub_, e_priv_, e_pub_, rs_, re_;
    std::optional<Key32> fixed_ephemeral_;
    std::optional<Key32> prepared_e_priv_, prepared_e_pub_;
    // An ee computed ahead (use_ephemeral_dh): the shared value, and the remote and local ephemeral
    // public keys it belongs to.
    std::optional<Key32> ee_ahead_;
    Key32 ee_ahead_remote_{}, ee_ahead_local_{};
};

// Builds the initiator: PSK at position 0, the prologue and the responder's static public key.
// Errors: "invalid noise params: {}", "failed to set prologue: {}", "failed to set remote key: {}",
// "failed to build initiator: {}".
Result<HandshakeState, TextError> build_noise_initiator(std::span<const uint8_t> psk,
                                                        std::span<const uint8_t> remote_static_public,
                                                        std::span<const uint8_t> prologue);
// Builds the responder from its static private key. Errors as above with "failed to set local key: {}"
// and "failed to build responder: {}".
Result<HandshakeState, TextError> build_noise_responder(std::span<const uint8_t> psk,
                                                        std::span<const uint8_t> local_static_private,
                                                        std::span<const uint8_t> prologue);
// The same from the whole static keypair: its public half is taken as it stands instead of being
// computed again from the private key (one scalar multiplication less per handshake).
Result<HandshakeState, TextError> build_noise_responder(std::span<const uint8_t> psk,
                                                        const NoiseStaticKeypair& local_static,
                                                        std::span<const uint8_t> prologue);

// The 32-byte prologue of a mesh handshake: "qel-handshake-v1", then the low 32 bits of the initiator's
// and the responder's node ids, each as a u64 little-endian.
std::array<uint8_t, 32> mesh_handshake_prologue(uint64_t initiator_node_id, uint64_t responder_node_id) noexcept;

}  // namespace qel::crypto
