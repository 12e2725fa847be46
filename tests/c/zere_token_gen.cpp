// Writes the C header the mesh test subscribes with: a real permission token, signed by a root
// identity made from a fixed seed, granting the subscribe scope on one channel to the identity a node
// makes from another fixed seed. A token names wall-clock seconds and lives at most a year, so it is
// issued when the test is built, valid from then for the longest lifetime allowed.
//
// Usage: zere_token_gen <out.h> <root seed hex> <subject seed hex> <channel name>

#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "base/hex.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/token.hpp"
#include "zere/node/channel_name.hpp"

namespace {

using qel::zere::EntityKeypair;
using qel::zere::PermissionToken;

std::optional<EntityKeypair> keypair_of(const char* seed_hex) {
    auto seed = qel::hex_decode(seed_hex);
    if (!seed || seed->size() != 32) return std::nullopt;
    std::array<uint8_t, 32> bytes{};
    std::copy(seed->begin(), seed->end(), bytes.begin());
    return EntityKeypair::from_seed(std::span<const uint8_t, 32>(bytes));
}

int fail(const std::string& what) {
    std::fprintf(stderr, "zere_token_gen: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: zere_token_gen <out.h> <root seed hex> <subject seed hex> <channel>");
    const auto root = keypair_of(argv[2]);
    const auto subject = keypair_of(argv[3]);
    if (!root || !subject) return fail("a seed is not 64 hexadecimal digits");
    const auto name = qel::zere::channel::ChannelName::make(argv[4]);
    if (!name) return fail(std::string("bad channel name: ") + argv[4]);

    auto chain = qel::zere::channel::build_token_chain(
        qel::zere::unix_now_secs(), *root, nullptr, subject->entity_id(), qel::zere::scope::subscribe,
        qel::zere::channel::channel_hash(*name), PermissionToken::kMaxTtlSecs);
    if (!chain || chain->tokens.size() != 1) return fail("token not issued");
    // The token must pass the publisher's own verification before a test relies on it.
    const std::array<qel::zere::EntityId, 1> roots{root->entity_id()};
    qel::zere::channel::ChainPolicy policy;
    policy.required_scope = qel::zere::scope::subscribe;
    policy.channel_hash = qel::zere::channel::channel_hash(*name);
    policy.expected_subject = subject->entity_id();
    policy.trust_roots = roots;
    const uint8_t verdict =
        qel::zere::channel::verify_token_chain_at(chain->tokens, policy, qel::zere::unix_now_secs());
    if (verdict != qel::zere::channel::kTokenChainOk) return fail("issued token fails verification");
    const auto bytes = chain->tokens.front().to_bytes();

    std::string out;
    out += "/* Generated at build time by zere_token_gen; do not edit. */\n";
    out += "#define ZT_TOKEN_ROOT_HEX \"" + qel::hex_encode(root->entity_id()) + "\"\n";
    out += "#define ZT_TOKEN_SUBJECT_SEED_HEX \"" + std::string(argv[3]) + "\"\n";
    out += "#define ZT_TOKEN_SUBJECT_ENTITY_HEX \"" + qel::hex_encode(subject->entity_id()) + "\"\n";
    out += "#define ZT_TOKEN_CHANNEL \"" + std::string(argv[4]) + "\"\n";
    out += "static const unsigned char zt_token[" + std::to_string(bytes.size()) + "] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) out += "\n   ";
        char cell[8];
        std::snprintf(cell, sizeof cell, " 0x%02x,", bytes[i]);
        out += cell;
    }
    out += "\n};\n";

    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) return fail(std::string("cannot write ") + argv[1]);
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (std::fclose(f) != 0 || !ok) return fail(std::string("cannot write ") + argv[1]);
    return 0;
}
