#include "sdk/pins/store.hpp"

#include <fmt/format.h>

#include "base/json_record_text.hpp"
#include "platform/locked_update.hpp"
#include "sdk/store_file.hpp"
#include "sdk/store_file_tasks.hpp"

namespace qel::sdk::pins {

namespace fs = std::filesystem;

std::string_view pin_state_name(PinState s) noexcept { return s == PinState::Approved ? "approved" : "pending"; }

std::string PinStoreError::to_string() const {
    if (kind == Kind::Io) return fmt::format("pin store I/O error at {}: {}", path, message);
    return fmt::format("pin store at {} is corrupt: {}", path, message);
}

std::optional<fs::path> default_pin_store_path() { return store_file::default_path("mcp-pins.json"); }

std::vector<CapabilityId> PinSet::by_state(PinState state) const {
    std::vector<CapabilityId> out;
    for (const auto& [key, s] : pins) {
        if (s != state) continue;
        if (auto id = CapabilityId::parse(key)) out.push_back(std::move(*id));
    }
    return out;
}

std::vector<std::pair<CapabilityId, PinState>> PinSet::records() const {
    std::vector<std::pair<CapabilityId, PinState>> out;
    for (const auto& [key, s] : pins) {
        if (auto id = CapabilityId::parse(key)) out.emplace_back(std::move(*id), s);
    }
    return out;
}

// ---- the file

namespace {

using json_record::TextField;
using json_record::TextReader;
using json_record::TextRecord;

constexpr TextField kFileFields[] = {{"pins", false}};
constexpr TextRecord kFileRecord{"struct PinFile", "struct PinFile with 1 element", kFileFields};
constexpr TextField kPinFields[] = {{"cap_id"}, {"state"}};
constexpr TextRecord kPinRecord{"struct StoredPin", "struct StoredPin with 2 elements", kPinFields};
constexpr std::string_view kUnknownState = "expected `pending` or `approved`";

Result<PinState, TextError> state_of(TextReader& rd, const std::string& name) {
    if (name == "pending") return PinState::Pending;
    if (name == "approved") return PinState::Approved;
    return std::unexpected(rd.error_here(fmt::format("unknown variant `{}`, {}", name, kUnknownState)));
}

// "pending", "approved", or an object with one of them as its one member, valued null.
Result<PinState, TextError> read_state(TextReader& rd) {
    return json_record::read_unit_variant(rd, "enum PinState",
                                          [&](const std::string& name) { return state_of(rd, name); });
}

}  // namespace

Result<std::map<std::string, PinState>, std::string> parse_pins(std::string_view text) {
    // Texts that are not UTF-8 are refused where they stand: the writer would put U+FFFD in their
    // place, so the file written back would name another record.
    TextReader rd(text, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    std::vector<std::pair<std::string, PinState>> records;
    auto r = json_record::read_record(rd, kFileRecord, [&](std::size_t) -> Result<void, TextError> {
        if (auto b = rd.begin_list(); !b) return b;
        for (;;) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            std::string cap;
            PinState state = PinState::Pending;
            auto pin = json_record::read_record(rd, kPinRecord, [&](std::size_t i) -> Result<void, TextError> {
                if (i == 0) {
                    auto s = rd.read_string();
                    if (!s) return std::unexpected(s.error());
                    cap = std::move(*s);
                    return {};
                }
                auto s = read_state(rd);
                if (!s) return std::unexpected(s.error());
                state = *s;
                return {};
            });
            if (!pin) return pin;
            records.emplace_back(std::move(cap), state);
        }
    });
    if (r) r = rd.finish();
    if (!r) return std::unexpected(r.error().message);
    std::map<std::string, PinState> pins;
    for (auto& [cap, state] : records) pins[std::move(cap)] = state;  // the last record of a key wins
    return pins;
}

std::string serialize_pins(const std::map<std::string, PinState>& pins) {
    json_record::PrettyWriter w;
    w.begin_object();
    w.key("pins");
    w.begin_array();
    for (const auto& [cap, state] : pins) {
        w.begin_object();
        w.key("cap_id");
        w.string(cap);
        w.key("state");
        w.string(pin_state_name(state));
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// ---- the store

namespace {

Result<PinSet, PinStoreError> load_now(const fs::path& path) {
    auto text = store_file::read_text(path);
    if (!text)
        return std::unexpected(
            PinStoreError{text.error().is_io() ? PinStoreError::Kind::Io : PinStoreError::Kind::Corrupt, path.string(),
                          text.error().detail});
    PinSet set{path, {}};
    if (!*text) return set;
    auto pins = parse_pins(**text);
    if (!pins) return std::unexpected(PinStoreError{PinStoreError::Kind::Corrupt, path.string(), pins.error()});
    set.pins = std::move(*pins);
    return set;
}

Result<void, PinStoreError> save_now(const PinSet& set) {
    auto w = store_file::write_text(set.path, serialize_pins(set.pins));
    if (!w) return std::unexpected(PinStoreError{PinStoreError::Kind::Io, set.path.string(), w.error().detail});
    return {};
}

}  // namespace

rt::Task<Result<PinSet, PinStoreError>> PinStore::load() const {
    auto job = [path = path_] { return load_now(path); };
    auto set = co_await rt::spawn_blocking(rt_, std::move(job));
    co_return set;
}

rt::Task<Result<void, PinStoreError>> PinStore::save(PinSet set) const {
    auto job = [set = std::move(set)] { return save_now(set); };
    auto saved = co_await rt::spawn_blocking(rt_, std::move(job));
    co_return saved;
}

rt::Task<Result<store_file::TurnLock, PinStoreError>> PinStore::lock() const {
    auto locked = co_await store_file::lock_in_turn(rt_, path_);
    if (!locked)
        co_return std::unexpected(PinStoreError{
            PinStoreError::Kind::Io, platform::FileLock::sidecar_for(path_).string(), locked.error().detail});
    co_return std::move(*locked);
}

rt::Task<Result<uint8_t, PinStoreError>> PinStore::change(Change what, std::string key) const {
    auto lock_held = co_await lock();
    if (!lock_held) co_return std::unexpected(std::move(lock_held.error()));
    // The lock goes with the job: a caller that stops waiting (a cancelled task) does not stop the job,
    // so the lock must stay held until the job's save is done, or another writer could load the file
    // in between and have its change overwritten.
    auto held = std::make_shared<std::optional<store_file::TurnLock>>(std::move(*lock_held));
    auto job = [path = path_, what, key = std::move(key), held]() -> Result<uint8_t, PinStoreError> {
        struct Release {
            std::optional<store_file::TurnLock>& lock;
            ~Release() { lock.reset(); }
        } release{*held};
        // Written back even when nothing changed.
        return platform::update_locked((*held)->file_lock(), [&] { return load_now(path); },
                                       [&](PinSet& set) -> uint8_t {
                                           uint8_t result = 0;
                                           auto it = set.pins.find(key);
                                           switch (what) {
                                               case Change::Request:
                                                   if (it == set.pins.end())
                                                       it = set.pins.emplace(key, PinState::Pending).first;
                                                   result = static_cast<uint8_t>(it->second);
                                                   break;
                                               case Change::Approve:
                                                   result = it == set.pins.end() || it->second != PinState::Approved;
                                                   set.pins[key] = PinState::Approved;
                                                   break;
                                               case Change::Reject:
                                                   result = it != set.pins.end();
                                                   if (it != set.pins.end()) set.pins.erase(it);
                                                   break;
                                           }
                                           return result;
                                       },
                                       [](const PinSet& set) { return save_now(set); });
    };
    auto done = co_await rt::spawn_blocking(rt_, std::move(job));
    co_return done;
}

rt::Task<Result<PinState, PinStoreError>> PinStore::request(CapabilityId id) const {
    auto r = co_await change(Change::Request, id.display());
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return static_cast<PinState>(*r);
}

rt::Task<Result<bool, PinStoreError>> PinStore::approve(CapabilityId id) const {
    auto r = co_await change(Change::Approve, id.display());
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return *r != 0;
}

rt::Task<Result<bool, PinStoreError>> PinStore::reject(CapabilityId id) const {
    auto r = co_await change(Change::Reject, id.display());
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return *r != 0;
}

rt::Task<Result<std::optional<PinState>, PinStoreError>> PinStore::state(CapabilityId id) const {
    auto set = co_await load();
    if (!set) co_return std::unexpected(std::move(set.error()));
    auto it = set->pins.find(id.display());
    if (it == set->pins.end()) co_return std::optional<PinState>();
    co_return std::optional<PinState>(it->second);
}

rt::Task<Result<bool, PinStoreError>> PinStore::is_approved(CapabilityId id) const {
    auto s = co_await state(std::move(id));
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return *s == PinState::Approved;
}

rt::Task<Result<std::vector<CapabilityId>, PinStoreError>> PinStore::approved() const {
    auto set = co_await load();
    if (!set) co_return std::unexpected(std::move(set.error()));
    co_return set->by_state(PinState::Approved);
}

rt::Task<Result<std::vector<CapabilityId>, PinStoreError>> PinStore::pending() const {
    auto set = co_await load();
    if (!set) co_return std::unexpected(std::move(set.error()));
    co_return set->by_state(PinState::Pending);
}

rt::Task<Result<std::vector<std::pair<CapabilityId, PinState>>, PinStoreError>> PinStore::list() const {
    auto set = co_await load();
    if (!set) co_return std::unexpected(std::move(set.error()));
    co_return set->records();
}

}  // namespace qel::sdk::pins
