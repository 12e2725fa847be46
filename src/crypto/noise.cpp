#include "crypto/noise.hpp"

#include <sodium.h>

#include <cstring>

#include "base/invariant.hpp"
#include "base/random.hpp"
#include "base/secure.hpp"
#include "crypto/blake2s.hpp"

namespace qel::crypto {

namespace {

void wipe(Key32& k) noexcept { sodium_memzero(k.data(), k.size()); }
void wipe(std::optional<Key32>& k) noexcept {
    if (k) wipe(*k);
}

Key32 to_key(std::span<const uint8_t> s) noexcept {
    Key32 k{};
    std::memcpy(k.data(), s.data(), k.size());
    return k;
}

// HKDF of the Noise framework with HMAC-BLAKE2s: up to three 32-byte outputs.
void hkdf(const Key32& chaining_key, std::span<const uint8_t> ikm, Key32* out1, Key32* out2, Key32* out3) noexcept {
    Digest32 temp = hmac_blake2s(chaining_key, ikm);
    const uint8_t one = 1;
    *out1 = hmac_blake2s(temp, std::span<const uint8_t>(&one, 1));
    uint8_t buf[33];
    std::memcpy(buf, out1->data(), 32);
    buf[32] = 2;
    *out2 = hmac_blake2s(temp, buf);
    if (out3 != nullptr) {
        std::memcpy(buf, out2->data(), 32);
        buf[32] = 3;
        *out3 = hmac_blake2s(temp, buf);
    }
    sodium_memzero(buf, sizeof buf);
    sodium_memzero(temp.data(), temp.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Protocol name

Result<NoiseParams, TextError> NoiseParams::parse(std::string_view name) {
    NoiseParams p;
    p.name = std::string(name);
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t at = name.find('_', start);
        parts.push_back(name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    if (parts.size() != 5 || parts[0] != "Noise") return text_error("malformed protocol name");
    const std::string_view pattern = parts[1];
    size_t base_len = 0;
    while (base_len < pattern.size() && pattern[base_len] >= 'A' && pattern[base_len] <= 'Z') ++base_len;
    p.base_pattern = std::string(pattern.substr(0, base_len));
    if (p.base_pattern != "NK") return text_error("unsupported handshake pattern");
    std::string_view mods = pattern.substr(base_len);
    while (!mods.empty()) {
        const size_t plus = mods.find('+');
        const std::string_view m = mods.substr(0, plus);
        if (m.size() != 4 || m.substr(0, 3) != "psk" || m[3] < '0' || m[3] > '2')
            return text_error("unsupported pattern modifier");
        p.psk_positions.push_back(static_cast<uint8_t>(m[3] - '0'));
        if (plus == std::string_view::npos) break;
        mods = mods.substr(plus + 1);
        if (mods.empty()) return text_error("malformed protocol name");
    }
    if (parts[2] != "25519") return text_error("unsupported DH function");
    if (parts[3] != "ChaChaPoly") return text_error("unsupported cipher");
    if (parts[4] != "BLAKE2s") return text_error("unsupported hash function");
    p.dh = std::string(parts[2]);
    p.cipher = std::string(parts[3]);
    p.hash = std::string(parts[4]);
    return p;
}

// ---------------------------------------------------------------------------------------------------
// Keys

NoiseStaticKeypair::~NoiseStaticKeypair() { sodium_memzero(bytes.data(), bytes.size()); }

Key32 x25519_public_key(std::span<const uint8_t, 32> private_key) noexcept {
    qel::sodium_ready();
    Key32 pub{};
    if (crypto_scalarmult_base(pub.data(), private_key.data()) != 0) pub.fill(0);
    return pub;
}

NoiseStaticKeypair noise_generate_static_keypair() {
    if (!NoiseParams::parse(kNoiseProtocolName)) QEL_BUG("static noise pattern is valid");
    qel::sodium_ready();
    NoiseStaticKeypair kp;
    qel::random_bytes(std::span<uint8_t>(kp.bytes.data(), 32));
    if (crypto_scalarmult_base(kp.bytes.data() + 32, kp.bytes.data()) != 0)
        QEL_BUG("keypair generation from valid pattern");
    return kp;
}

// ---------------------------------------------------------------------------------------------------
// CipherState

CipherState::~CipherState() { wipe(k_); }

void CipherState::initialize_key(std::optional<Key32> key) noexcept {
    has_key_ = key.has_value();
    if (key) {
        k_ = *key;
        wipe(*key);
    } else {
        wipe(k_);
    }
    n_ = 0;
}

Result<std::vector<uint8_t>, TextError> CipherState::encrypt_with_ad(std::span<const uint8_t> ad,
                                                                     std::span<const uint8_t> plaintext) {
    if (!has_key_) return std::vector<uint8_t>(plaintext.begin(), plaintext.end());
    if (n_ == ~uint64_t{0}) return text_error("nonce exhausted");
    qel::sodium_ready();
    const auto nonce = packet_nonce(0, n_);
    std::vector<uint8_t> out(plaintext.size() + kNoiseTagLen);
    unsigned long long out_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(), ad.data(),
                                                  ad.size(), nullptr, nonce.data(), k_.data()) != 0)
        return text_error("encrypt failed");
    out.resize(out_len);
    ++n_;
    return out;
}

Result<std::vector<uint8_t>, TextError> CipherState::decrypt_with_ad(std::span<const uint8_t> ad,
                                                                     std::span<const uint8_t> ciphertext) {
    if (!has_key_) return std::vector<uint8_t>(ciphertext.begin(), ciphertext.end());
    if (n_ == ~uint64_t{0}) return text_error("nonce exhausted");
    if (ciphertext.size() < kNoiseTagLen) return text_error("ciphertext too short");
    qel::sodium_ready();
    const auto nonce = packet_nonce(0, n_);
    std::vector<uint8_t> out(ciphertext.size() - kNoiseTagLen);
    unsigned long long out_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(), ciphertext.size(),
                                                  ad.data(), ad.size(), nonce.data(), k_.data()) != 0)
        return text_error("decrypt failed");
    out.resize(out_len);
    ++n_;
    return out;
}

// ---------------------------------------------------------------------------------------------------
// SymmetricState

SymmetricState::SymmetricState(std::string_view protocol_name) noexcept {
    if (protocol_name.size() <= h_.size()) {
        h_.fill(0);
        std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
    } else {
        h_ = blake2s_256(as_bytes(protocol_name));
    }
    ck_ = h_;
}

SymmetricState::~SymmetricState() {
    wipe(ck_);
    wipe(h_);
}

void SymmetricState::mix_key(std::span<const uint8_t> ikm) noexcept {
    Key32 ck, temp_k;
    hkdf(ck_, ikm, &ck, &temp_k, nullptr);
    ck_ = ck;
    cs_.initialize_key(temp_k);
    wipe(ck);
    wipe(temp_k);
}

void SymmetricState::mix_hash(std::span<const uint8_t> data) noexcept {
    Blake2s hasher;
    hasher.update(h_).update(data);
    h_ = hasher.finalize();
}

void SymmetricState::mix_key_and_hash(std::span<const uint8_t> ikm) noexcept {
    Key32 ck, temp_h, temp_k;
    hkdf(ck_, ikm, &ck, &temp_h, &temp_k);
    ck_ = ck;
    mix_hash(temp_h);
    cs_.initialize_key(temp_k);
    wipe(ck);
    wipe(temp_h);
    wipe(temp_k);
}

Result<std::vector<uint8_t>, TextError> SymmetricState::encrypt_and_hash(std::span<const uint8_t> plaintext) {
    auto ct = cs_.encrypt_with_ad(h_, plaintext);
    if (ct) mix_hash(*ct);
    return ct;
}

Result<std::vector<uint8_t>, TextError> SymmetricState::decrypt_and_hash(std::span<const uint8_t> ciphertext) {
    auto pt = cs_.decrypt_with_ad(h_, ciphertext);
    if (pt) mix_hash(ciphertext);
    return pt;
}

std::pair<Key32, Key32> SymmetricState::split_keys() const noexcept {
    std::pair<Key32, Key32> keys;
    hkdf(ck_, {}, &keys.first, &keys.second, nullptr);
    return keys;
}

std::pair<CipherState, CipherState> SymmetricState::split() const noexcept {
    auto [k1, k2] = split_keys();
    std::pair<CipherState, CipherState> out;
    out.first.initialize_key(k1);
    out.second.initialize_key(k2);
    wipe(k1);
    wipe(k2);
    return out;
}

// ---------------------------------------------------------------------------------------------------
// HandshakeState

HandshakeState::HandshakeState(const NoiseParams& params, bool initiator) : ss_(params.name), initiator_(initiator) {
    // NK: <- s is known beforehand; -> e, es; <- e, ee.
    messages_ = {{Token::e, Token::es}, {Token::e, Token::ee}};
    for (uint8_t pos : params.psk_positions) {
        psk_mode_ = true;
        if (pos == 0)
            messages_[0].insert(messages_[0].begin(), Token::psk);
        else
            messages_[pos - 1].push_back(Token::psk);
    }
}

HandshakeState::~HandshakeState() {
    wipe(psk_);
    wipe(s_priv_);
    wipe(e_priv_);
    wipe(fixed_ephemeral_);
    wipe(prepared_e_priv_);
    wipe(ee_ahead_);
}

bool HandshakeState::is_my_turn() const noexcept {
    if (finished_ || failed_) return false;
    return (message_index_ % 2 == 0) == initiator_;
}

std::optional<Key32> HandshakeState::remote_static() const noexcept { return rs_; }

void HandshakeState::use_fixed_ephemeral_for_test_vectors(std::span<const uint8_t, 32> private_key) noexcept {
    fixed_ephemeral_ = to_key(private_key);
}

NoiseEphemeral NoiseEphemeral::draw() noexcept {
    qel::sodium_ready();
    NoiseEphemeral e;
    qel::random_bytes(e.priv_);
    e.pub_ = x25519_public_key(e.priv_);
    return e;
}

NoiseEphemeral::NoiseEphemeral(NoiseEphemeral&& o) noexcept : priv_(o.priv_), pub_(o.pub_) {
    wipe(o.priv_);
    o.pub_.fill(0);
}

NoiseEphemeral& NoiseEphemeral::operator=(NoiseEphemeral&& o) noexcept {
    if (this != &o) {
        priv_ = o.priv_;
        pub_ = o.pub_;
        wipe(o.priv_);
        o.pub_.fill(0);
    }
    return *this;
}

NoiseEphemeral::~NoiseEphemeral() { wipe(priv_); }

void HandshakeState::prepare_ephemeral() noexcept {
    if (fixed_ephemeral_ || prepared_e_priv_) return;
    use_ephemeral(NoiseEphemeral::draw());
}

void HandshakeState::use_ephemeral(NoiseEphemeral&& e) noexcept {
    NoiseEphemeral taken = std::move(e);
    if (fixed_ephemeral_ || prepared_e_priv_) return;
    prepared_e_pub_ = taken.pub_;
    prepared_e_priv_ = taken.priv_;
}

std::optional<Key32> HandshakeState::ephemeral_dh(std::span<const uint8_t, 32> remote_public) const noexcept {
    if (!prepared_e_priv_) return std::nullopt;
    Key32 shared{};
    if (crypto_scalarmult(shared.data(), prepared_e_priv_->data(), remote_public.data()) != 0) {
        wipe(shared);
        return std::nullopt;
    }
    return shared;
}

void HandshakeState::use_ephemeral_dh(std::span<const uint8_t, 32> remote_public, const Key32& shared) noexcept {
    if (!prepared_e_pub_) return;
    wipe(ee_ahead_);
    ee_ahead_ = shared;
    ee_ahead_remote_ = to_key(remote_public);
    ee_ahead_local_ = *prepared_e_pub_;
}

Result<void, TextError> HandshakeState::dh_into(const Key32& priv, const Key32& pub) {
    Key32 shared{};
    // libsodium refuses an all-zero result (a low-order peer key); the handshake fails then.
    if (crypto_scalarmult(shared.data(), priv.data(), pub.data()) != 0) {
        wipe(shared);
        return text_error("dh failed");
    }
    ss_.mix_key(shared);
    wipe(shared);
    return {};
}

// The tokens that carry no bytes of their own: the four DH tokens and psk, the same on both sides.
Result<void, TextError> HandshakeState::mix_shared_token(Token t) {
    switch (t) {
        case Token::ee:
            if (ee_ahead_ && *re_ == ee_ahead_remote_ && *e_pub_ == ee_ahead_local_) {
                ss_.mix_key(*ee_ahead_);
                wipe(ee_ahead_);
                ee_ahead_.reset();
                return {};
            }
            return dh_into(*e_priv_, *re_);
        case Token::es: return initiator_ ? dh_into(*e_priv_, *rs_) : dh_into(*s_priv_, *re_);
        case Token::se: return initiator_ ? dh_into(*s_priv_, *re_) : dh_into(*e_priv_, *rs_);
        case Token::ss: return dh_into(*s_priv_, *rs_);
        case Token::psk: ss_.mix_key_and_hash(psk_); return {};
        case Token::e:
        case Token::s: break;
    }
    QEL_BUG("BUG: noise token with bytes handled as a shared token");
}

Result<std::vector<uint8_t>, TextError> HandshakeState::write_message(std::span<const uint8_t> payload) {
    if (finished_) return text_error("handshake already finished");
    if (failed_) return text_error("handshake failed earlier");
    if (!is_my_turn()) return text_error("not our turn to write");
    qel::sodium_ready();
    std::vector<uint8_t> out;
    auto fail = [&](TextError e) -> Result<std::vector<uint8_t>, TextError> {
        failed_ = true;
        return std::unexpected(std::move(e));
    };
    for (Token t : messages_[message_index_]) {
        Result<void, TextError> r{};
        switch (t) {
            case Token::e: {
                if (prepared_e_priv_) {
                    e_priv_ = *prepared_e_priv_;
                    e_pub_ = *prepared_e_pub_;
                    wipe(prepared_e_priv_);
                    prepared_e_priv_.reset();
                    prepared_e_pub_.reset();
                } else {
                    Key32 priv{};
                    if (fixed_ephemeral_) {
                        priv = *fixed_ephemeral_;
                        wipe(fixed_ephemeral_);
                        fixed_ephemeral_.reset();
                    } else {
                        qel::random_bytes(priv);
                    }
                    e_priv_ = priv;
                    e_pub_ = x25519_public_key(priv);
                    wipe(priv);
                }
                out.insert(out.end(), e_pub_->begin(), e_pub_->end());
                ss_.mix_hash(*e_pub_);
                if (psk_mode_) ss_.mix_key(*e_pub_);
                break;
            }
            case Token::s: {
                auto ct = ss_.encrypt_and_hash(*s_pub_);
                if (!ct) return fail(ct.error());
                out.insert(out.end(), ct->begin(), ct->end());
                break;
            }
            default: r = mix_shared_token(t); break;
        }
        if (!r) return fail(r.error());
    }
    if (out.size() + payload.size() + kNoiseTagLen > kNoiseMaxMessageLen) return fail(TextError{"message too long"});
    auto ct = ss_.encrypt_and_hash(payload);
    if (!ct) return fail(ct.error());
    out.insert(out.end(), ct->begin(), ct->end());
    if (++message_index_ == messages_.size()) finished_ = true;
    return out;
}

Result<std::vector<uint8_t>, TextError> HandshakeState::read_message(std::span<const uint8_t> message) {
    if (finished_) return text_error("handshake already finished");
    if (failed_) return text_error("handshake failed earlier");
    if (is_my_turn()) return text_error("not our turn to read");
    if (message.size() > kNoiseMaxMessageLen) return text_error("message too long");
    qel::sodium_ready();
    auto fail = [&](TextError e) -> Result<std::vector<uint8_t>, TextError> {
        failed_ = true;
        return std::unexpected(std::move(e));
    };
    std::span<const uint8_t> rest = message;
    for (Token t : messages_[message_index_]) {
        Result<void, TextError> r{};
        switch (t) {
            case Token::e:
                if (rest.size() < kNoiseDhLen) return fail(TextError{"message too short"});
                re_ = to_key(rest.first(kNoiseDhLen));
                rest = rest.subspan(kNoiseDhLen);
                ss_.mix_hash(*re_);
                if (psk_mode_) ss_.mix_key(*re_);
                break;
            case Token::s: {
                const size_t n = kNoiseDhLen + kNoiseTagLen;
                if (rest.size() < n) return fail(TextError{"message too short"});
                auto pt = ss_.decrypt_and_hash(rest.first(n));
                if (!pt) return fail(pt.error());
                rs_ = to_key(*pt);
                rest = rest.subspan(n);
                break;
            }
            default: r = mix_shared_token(t); break;
        }
        if (!r) return fail(r.error());
    }
    auto pt = ss_.decrypt_and_hash(rest);
    if (!pt) return fail(pt.error());
    if (++message_index_ == messages_.size()) finished_ = true;
    return pt;
}

Result<std::pair<CipherState, CipherState>, TextError> HandshakeState::split() const {
    if (!finished_) return text_error("handshake not finished");
    return ss_.split();
}

Result<SessionKeys, TextError> HandshakeState::into_session_keys() && {
    if (!finished_) return text_error("handshake not finished");
    auto [k1, k2] = ss_.split_keys();
    const Key32 remote = rs_.value_or(Key32{});
    SessionKeys keys = derive_session_keys(initiator_, ss_.handshake_hash(), k1, k2, remote);
    wipe(k1);
    wipe(k2);
    return keys;
}

Result<HandshakeState, TextError> build_noise_state(bool initiator, std::string_view, std::span<const uint8_t> psk,
                                                    std::span<const uint8_t> key, std::span<const uint8_t> prologue) {
    auto params = NoiseParams::parse(kNoiseProtocolName);
    if (!params) return text_error("invalid noise params: " + params.error().message);
    const char* build_text = initiator ? "failed to build initiator: " : "failed to build responder: ";
    if (params->psk_positions.size() != 1 || params->psk_positions[0] != 0)
        return text_error(std::string(build_text) + "pattern needs exactly one pre-shared key at position 0");
    qel::sodium_ready();
    HandshakeState hs(*params, initiator);
    hs.ss_.mix_hash(prologue);
    if (key.size() != 32)
        return text_error(initiator ? "failed to set remote key: key must be 32 bytes"
                                    : "failed to set local key: key must be 32 bytes");
    if (initiator) {
        hs.rs_ = to_key(key);
        hs.ss_.mix_hash(*hs.rs_);  // pre-message "<- s"
    } else {
        hs.s_priv_ = to_key(key);
        hs.s_pub_ = x25519_public_key(*hs.s_priv_);
        hs.ss_.mix_hash(*hs.s_pub_);
    }
    if (psk.size() != 32) return text_error(std::string(build_text) + "pre-shared key must be 32 bytes");
    hs.psk_ = to_key(psk);
    return hs;
}

Result<HandshakeState, TextError> build_noise_initiator(std::span<const uint8_t> psk,
                                                        std::span<const uint8_t> remote_static_public,
                                                        std::span<const uint8_t> prologue) {
    return build_noise_state(true, kNoiseProtocolName, psk, remote_static_public, prologue);
}

Result<HandshakeState, TextError> build_noise_responder(std::span<const uint8_t> psk,
                                                        std::span<const uint8_t> local_static_private,
                                                        std::span<const uint8_t> prologue) {
    return build_noise_state(false, kNoiseProtocolName, psk, local_static_private, prologue);
}

Result<HandshakeState, TextError> build_noise_responder(std::span<const uint8_t> psk,
                                                        const NoiseStaticKeypair& local_static,
                                                        std::span<const uint8_t> prologue) {
    auto params = NoiseParams::parse(kNoiseProtocolName);
    if (!params) return text_error("invalid noise params: " + params.error().message);
    if (params->psk_positions.size() != 1 || params->psk_positions[0] != 0)
        return text_error("failed to build responder: pattern needs exactly one pre-shared key at position 0");
    qel::sodium_ready();
    HandshakeState hs(*params, false);
    hs.ss_.mix_hash(prologue);
    hs.s_priv_ = to_key(local_static.private_key());
    hs.s_pub_ = to_key(local_static.public_key());
    hs.ss_.mix_hash(*hs.s_pub_);
    if (psk.size() != 32) return text_error("failed to build responder: pre-shared key must be 32 bytes");
    hs.psk_ = to_key(psk);
    return hs;
}

std::array<uint8_t, 32> mesh_handshake_prologue(uint64_t initiator_node_id, uint64_t responder_node_id) noexcept {
    std::array<uint8_t, 32> p{};
    constexpr std::string_view tag = "qel-handshake-v1";
    std::memcpy(p.data(), tag.data(), tag.size());
    const uint32_t a = static_cast<uint32_t>(initiator_node_id);
    const uint32_t b = static_cast<uint32_t>(responder_node_id);
    for (int i = 0; i < 4; ++i) {
        p[16 + i] = static_cast<uint8_t>(a >> (8 * i));
        p[24 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
    return p;
}

}  // namespace qel::crypto
