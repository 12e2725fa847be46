#include "sdk/store_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/record_codec.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"

namespace qel::sdk::store_file {

namespace fs = std::filesystem;

std::optional<fs::path> default_folder() {
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        std::string home;
        if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
            home = h;
        } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
            home = pw->pw_dir;
        }
        if (home.empty()) return std::nullopt;
        base = fs::path(home) / ".local" / "share";
    }
    return base / "qel-mesh";
}

std::optional<fs::path> default_path(std::string_view file_name) {
    auto folder = default_folder();
    if (!folder) return std::nullopt;
    return *folder / fs::path(std::string(file_name));
}

namespace {

// Whether the store's folder holds one of its temporaries.
bool has_temporaries(const fs::path& store_path) {
    const std::string store_name = store_path.filename().string();
    const fs::path dir = store_path.has_parent_path() ? store_path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        if (is_temporary_of(it->path().filename().string(), store_name)) return true;
    }
    return false;
}

// A reader clears the temporaries a writer that died mid-save left, when no writer holds the store's
// lock right now (one that does may be saving: they are left to it). Nothing is made for a store
// without temporaries, and a lock that cannot be opened (a read-only folder) leaves them as well.
void clear_orphans_if_free(const fs::path& store_path) {
    if (!has_temporaries(store_path)) return;
    auto lock = platform::FileLock::try_lock(platform::FileLock::sidecar_for(store_path));
    if (lock && *lock) remove_stale_temporaries(store_path);
}

// The offset of the first byte that does not begin a whole, well-formed UTF-8 sequence.
size_t first_ill_formed(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const Utf8Run run = utf8_run_at(s, i);
        if (run.len == 0 || run.valid < run.len) break;
        i += run.len;
    }
    return i;
}

}  // namespace

Result<std::optional<std::string>, StoreFault> read_text(const fs::path& path) {
    clear_orphans_if_free(path);
    auto bytes = platform::read_state_file(path, kMaxTextBytes);
    if (!bytes) {
        if (bytes.error().code == ENOENT || bytes.error().code == ENOTDIR) return std::optional<std::string>();
        return std::unexpected(StoreFault::io(bytes.error().to_string()));
    }
    std::string text(bytes->begin(), bytes->end());
    if (!utf8_valid(text))
        return std::unexpected(StoreFault::corrupt(fmt::format("not valid UTF-8 at byte {}", first_ill_formed(text))));
    return std::optional<std::string>(std::move(text));
}

namespace {

Result<void, StoreFault> make_parent(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(StoreFault::io(fmt::format("{} (os error {})", ec.message(), ec.value())));
    return {};
}

}  // namespace

Result<void, StoreFault> write_text(const fs::path& path, std::string_view text) {
    if (auto r = make_parent(path); !r) return r;
    auto w = platform::write_file_atomic(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
    if (!w) return std::unexpected(StoreFault::io(w.error().to_string()));
    return {};
}

bool is_temporary_of(std::string_view name, std::string_view store_name) {
    // ".<name>.<16 hex>.tmp", as write_text's atomic replace names them (the name cut at 200 bytes).
    const std::string_view base = store_name.substr(0, 200);
    if (name.size() != 1 + base.size() + 1 + 16 + 4) return false;
    if (name[0] != '.' || name.substr(1, base.size()) != base || name[1 + base.size()] != '.') return false;
    const std::string_view digits = name.substr(2 + base.size(), 16);
    for (const char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return name.substr(name.size() - 4) == ".tmp";
}

void remove_stale_temporaries(const fs::path& store_path) {
    const std::string store_name = store_path.filename().string();
    if (store_name.empty()) return;
    const fs::path dir = store_path.has_parent_path() ? store_path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path& entry = it->path();
        // Only unlinked by name: a link planted under such a name goes, never what it points to.
        if (is_temporary_of(entry.filename().string(), store_name)) (void)::unlink(entry.c_str());
    }
}

Result<platform::FileLock, StoreFault> lock_blocking(const fs::path& store_path) {
    if (auto r = make_parent(store_path); !r) return std::unexpected(r.error());
    auto lock = platform::FileLock::lock_exclusive(platform::FileLock::sidecar_for(store_path));
    if (!lock) return std::unexpected(StoreFault::io(lock.error().to_string()));
    remove_stale_temporaries(store_path);
    return std::move(*lock);
}

Result<std::optional<platform::FileLock>, StoreFault> try_lock_once(const fs::path& store_path) {
    if (auto r = make_parent(store_path); !r) return std::unexpected(r.error());
    auto lock = platform::FileLock::try_lock(platform::FileLock::sidecar_for(store_path));
    if (!lock) return std::unexpected(StoreFault::io(lock.error().to_string()));
    if (*lock) remove_stale_temporaries(store_path);
    return std::move(*lock);
}

uint32_t lock_retry_ms(uint32_t attempt) noexcept { return attempt < 6 ? uint32_t{1} << attempt : 50; }

Result<std::array<uint8_t, 32>, std::string> parse_id_hex(std::string_view text, std::string_view what) {
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
    if (text.size() != 64) return std::unexpected(fmt::format("{} must be 64 hex chars, got {}", what, text.size()));
    for (size_t i = 0; i < text.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return std::unexpected(fmt::format("{} has non-hex char at {}", what, i));
    }
    auto bytes = hex_decode(text);
    std::array<uint8_t, 32> out{};
    if (!bytes || bytes->size() != out.size()) return std::unexpected(fmt::format("{} is not hex", what));
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace qel::sdk::store_file
