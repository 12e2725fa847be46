#include "sdk/delegation/revocation.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/json_record_text.hpp"
#include "platform/locked_update.hpp"
#include "sdk/store_file.hpp"

namespace qel::sdk::delegation {

namespace fs = std::filesystem;

std::string RevocationStoreError::to_string() const {
    if (kind == Kind::Io) return fmt::format("revocation store I/O at {}: {}", path, detail);
    return fmt::format("revocation store at {} is corrupt: {}", path, detail);
}

uint32_t RevocationRegistry::floor(const EntityId& issuer) const { return floors_->get(issuer).value_or(0); }

void RevocationRegistry::revoke_below(const EntityId& issuer, uint32_t generation) const {
    if (generation == 0) return;  // floor 0 revokes nothing: no entry needed
    floors_->update_or_insert(
        issuer, [] { return uint32_t{0}; },
        [&](uint32_t& f) {
        if (generation > f) f = generation;
        });
}

void RevocationRegistry::merge(const Floors& floors) const {
    for (const auto& [issuer, g] : floors) revoke_below(issuer, g);
}

Result<void, RevocationStoreError> RevocationRegistry::load_from_store(const fs::path& path) const {
    auto floors = revocation_store::load(path);
    if (!floors) return std::unexpected(floors.error());
    merge(*floors);
    return {};
}

namespace revocation_store {

namespace {

using json_record::TextField;
using json_record::TextReader;
using json_record::TextRecord;

constexpr TextField kFileFields[] = {{"floors", false}};
constexpr TextRecord kFileRecord{"struct RevocationFile", "struct RevocationFile with 1 element", kFileFields};
constexpr TextField kFloorFields[] = {{"issuer"}, {"generation"}};
constexpr TextRecord kFloorRecord{"struct StoredFloor", "struct StoredFloor with 2 elements", kFloorFields};

struct StoredFloor {
    std::string issuer;
    uint32_t generation = 0;
};

Result<void, TextError> read_floor(TextReader& rd, StoredFloor& out) {
    return json_record::read_record(rd, kFloorRecord, [&](std::size_t i) -> Result<void, TextError> {
        if (i == 0) {
            auto s = rd.read_string();
            if (!s) return std::unexpected(s.error());
            out.issuer = std::move(*s);
            return {};
        }
        auto g = rd.read_unsigned("u32", UINT32_MAX);
        if (!g) return std::unexpected(g.error());
        out.generation = static_cast<uint32_t>(*g);
        return {};
    });
}

Result<std::vector<StoredFloor>, TextError> read_file(std::string_view text) {
    TextReader rd(text);
    std::vector<StoredFloor> floors;
    auto r = json_record::read_record(rd, kFileRecord, [&](std::size_t) -> Result<void, TextError> {
        if (auto b = rd.begin_list(); !b) return b;
        for (;;) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            StoredFloor f;
            if (auto e = read_floor(rd, f); !e) return e;
            floors.push_back(std::move(f));
        }
    });
    if (!r) return std::unexpected(r.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return floors;
}

RevocationStoreError store_error(const fs::path& path, const store_file::StoreFault& f) {
    return {f.is_io() ? RevocationStoreError::Kind::Io : RevocationStoreError::Kind::Corrupt, path.string(), f.detail};
}

}  // namespace

std::optional<fs::path> default_path() { return store_file::default_path("delegation-revocations.json"); }

Result<EntityId, std::string> parse_issuer_hex(std::string_view text) {
    return store_file::parse_id_hex(text, "issuer");
}

Result<Floors, std::string> parse(std::string_view text) {
    auto stored = read_file(text);
    if (!stored) return std::unexpected(stored.error().message);
    Floors floors;
    for (const auto& s : *stored) {
        auto issuer = parse_issuer_hex(s.issuer);
        if (!issuer) return std::unexpected(issuer.error());
        auto [it, fresh] = floors.emplace(*issuer, s.generation);
        if (!fresh && s.generation > it->second) it->second = s.generation;
    }
    return floors;
}

std::string serialize(const Floors& floors) {
    json_record::PrettyWriter w;
    w.begin_object();
    w.key("floors");
    w.begin_array();
    for (const auto& [issuer, g] : floors) {
        if (g == 0) continue;  // a floor of 0 revokes nothing: not worth a line in every process's reads
        w.begin_object();
        w.key("issuer");
        w.string(hex_encode(issuer));
        w.key("generation");
        w.u64(g);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

Result<Floors, RevocationStoreError> load(const fs::path& path) {
    auto text = store_file::read_text(path);
    if (!text) return std::unexpected(store_error(path, text.error()));
    if (!*text) return Floors{};
    auto floors = parse(**text);
    if (!floors)
        return std::unexpected(
            RevocationStoreError{RevocationStoreError::Kind::Corrupt, path.string(), std::move(floors.error())});
    return std::move(*floors);
}

Result<void, RevocationStoreError> revoke(const fs::path& path, const EntityId& issuer) {
    auto lock = store_file::lock_blocking(path);
    if (!lock) return std::unexpected(store_error(path, lock.error()));
    return platform::update_locked(
        *lock, [&] { return load(path); },
        [&](Floors& floors) {
        uint32_t& f = floors[issuer];
        if (f == 0) f = 1;
        },
        [&](const Floors& floors) -> Result<void, RevocationStoreError> {
            if (auto w = store_file::write_text(path, serialize(floors)); !w)
                return std::unexpected(store_error(path, w.error()));
            return {};
        });
}

}  // namespace revocation_store

}  // namespace qel::sdk::delegation
