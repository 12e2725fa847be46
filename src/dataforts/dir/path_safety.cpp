#include "dataforts/dir/path_safety.hpp"

#include <memory>

#include <fmt/format.h>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace qel::dataforts::dir {

namespace {

using Kind = PathComponent::Kind;

constexpr bool is_sep(char c) noexcept { return c == '/' || c == '\\'; }
constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the prefix at the start of `p` (0: none) and whether it makes the path absolute.
size_t prefix_length(std::string_view p, bool& absolute) {
    absolute = false;
    if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
        const std::string_view rest = p.substr(2);
        // Verbatim "\\?\": written with backslashes only, since a different separator changes its meaning.
        if (rest.size() >= 2 && rest[0] == '?' && is_sep(rest[1]) &&
            p.substr(0, 4).find('/') == std::string_view::npos) {
            absolute = true;
            size_t end = 4;
            while (end < p.size() && p[end] != '\\') ++end;
            return end;
        }
        if (rest.size() >= 2 && rest[0] == '.' && is_sep(rest[1])) {
            absolute = true;
            size_t end = 4;
            while (end < p.size() && !is_sep(p[end])) ++end;
            return end;
        }
        // "\\server\share": both names non-empty.
        size_t i = 2;
        while (i < p.size() && !is_sep(p[i])) ++i;
        const size_t server_len = i - 2;
        if (i < p.size()) ++i;
        const size_t share_start = i;
        while (i < p.size() && !is_sep(p[i])) ++i;
        if (server_len > 0 && i > share_start) {
            absolute = true;
            return i;
        }
        return 0;
    }
    if (p.size() >= 2 && is_ascii_alpha(p[0]) && p[1] == ':') {
        absolute = p.size() >= 3 && is_sep(p[2]);
        return 2;
    }
    return 0;
}

// Runs an ICU UTF-16 transform with one retry at the reported size.
template <class F>
bool icu_transform(std::u16string& out, const std::u16string& in, F f) {
    out.assign(in.size() + in.size() / 2 + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode st = U_ZERO_ERROR;
        const int32_t n =
            f(out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()), &st);
        if (st == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(n) + 1, u'\0');
            continue;
        }
        if (U_FAILURE(st)) return false;
        out.resize(static_cast<size_t>(n));
        return true;
    }
    return false;
}

}  // namespace

ParsedPath parse_path(std::string_view p) {
    ParsedPath out;
    size_t pos = prefix_length(p, out.absolute);
    if (pos > 0) out.components.push_back({Kind::Prefix, p.substr(0, pos)});
    if (pos < p.size() && is_sep(p[pos])) {
        out.components.push_back({Kind::Root, p.substr(pos, 1)});
        ++pos;
    }
    const bool may_cur_dir = out.components.empty();
    bool first = true;
    while (pos <= p.size()) {
        size_t end = pos;
        while (end < p.size() && !is_sep(p[end])) ++end;
        const std::string_view name = p.substr(pos, end - pos);
        if (!name.empty()) {
            if (name == ".") {
                if (first && may_cur_dir) out.components.push_back({Kind::CurDir, name});
            } else if (name == "..") {
                out.components.push_back({Kind::ParentDir, name});
            } else {
                out.components.push_back({Kind::Normal, name});
            }
            first = false;
        }
        if (end >= p.size()) break;
        pos = end + 1;
    }
    return out;
}

DirResult<std::vector<std::string>> entry_names(std::string_view entry_path) {
    if (entry_path.empty()) return std::unexpected(DirTransferError::unsafe_path(""));
    std::vector<std::string> names;
    for (const auto& c : parse_path(entry_path).components) {
        if (c.kind != Kind::Normal) return std::unexpected(DirTransferError::unsafe_path(std::string(entry_path)));
        names.emplace_back(c.text);
    }
    // A path of separators only names the root itself: nothing to create, and nothing to join.
    if (names.empty()) return std::unexpected(DirTransferError::unsafe_path(std::string(entry_path)));
    return names;
}

DirResult<void> check_entry_text(uint64_t index, const DirEntry& entry) {
    const auto check = [index](std::string_view what, std::string_view text) -> DirResult<void> {
        const char* fault = nullptr;
        if (text.find('\0') != std::string_view::npos)
            fault = "holds a NUL byte";
        else if (text.find('\\') != std::string_view::npos)
            fault = "holds a backslash";
        if (!fault) return {};
        return std::unexpected(
            DirTransferError::bad_manifest(fmt::format("entry {}: {} {} {}", index, what, quote_escaped(text), fault))
                .at_entry(index));
    };
    if (auto ok = check("path", entry.path); !ok) return ok;
    if (const auto* link = std::get_if<SymlinkKind>(&entry.kind)) return check("link target", link->target);
    return {};
}

DirResult<void> check_manifest_paths(const DirManifest& manifest) {
    LinkKeySet links;
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
        const auto& e = manifest.entries[i];
        if (auto ok = check_entry_text(i, e); !ok) return ok;
        if (auto names = entry_names(e.path); !names) return std::unexpected(std::move(names.error()).at_entry(i));
        if (std::holds_alternative<SymlinkKind>(e.kind))
            if (auto key = symlink_path_key(e.path)) links.insert(std::move(*key));
    }
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
        const auto& e = manifest.entries[i];
        const auto* link = std::get_if<SymlinkKind>(&e.kind);
        if (!link) continue;
        if (auto ok = check_symlink_target(e.path, link->target, links); !ok)
            return std::unexpected(std::move(ok.error()).at_entry(i));
    }
    return {};
}

DirResult<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view entry_path) {
    auto names = entry_names(entry_path);
    if (!names) return std::unexpected(names.error());
    std::filesystem::path out = root;
    for (auto& n : *names) out /= std::filesystem::path(std::move(n));
    return out;
}

std::string component_key(std::string_view name) {
    // UTF-8 -> UTF-16, ill-formed sequences as U+FFFD.
    const std::string text = is_valid_utf8(name) ? std::string(name) : utf8_lossy(name);
    std::u16string utf16(text.size() + 1, u'\0');
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &n, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &st);
    if (U_FAILURE(st)) return text;
    utf16.resize(static_cast<size_t>(n));

    std::u16string lower;
    if (!icu_transform(lower, utf16, [](UChar* d, int32_t dc, const UChar* s, int32_t sc, UErrorCode* e) {
            return u_strToLower(d, dc, s, sc, "", e);
        }))
        return text;
    st = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&st);
    if (U_FAILURE(st)) return text;
    std::u16string decomposed;
    if (!icu_transform(decomposed, lower, [nfd](UChar* d, int32_t dc, const UChar* s, int32_t sc, UErrorCode* e) {
            return unorm2_normalize(nfd, s, sc, d, dc, e);
        }))
        return text;

    std::string out(decomposed.size() * 3 + 1, '\0');
    st = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n, decomposed.data(),
                static_cast<int32_t>(decomposed.size()), &st);
    if (U_FAILURE(st)) return text;
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<KeyList> symlink_path_key(std::string_view entry_path) {
    KeyList keys;
    for (const auto& c : parse_path(entry_path).components) {
        if (c.kind == Kind::CurDir) continue;
        if (c.kind != Kind::Normal) return std::nullopt;
        keys.push_back(component_key(c.text));
    }
    return keys;
}

DirResult<void> check_symlink_target(std::string_view link_path, std::string_view target, const LinkKeySet& links) {
    const auto refuse = [](std::string_view s) {
        return std::unexpected(DirTransferError::unsafe_path(std::string(s)));
    };
    const ParsedPath parsed_target = parse_path(target);
    if (parsed_target.absolute) return refuse(target);
    auto key = symlink_path_key(link_path);
    if (!key || key->empty()) return refuse(link_path);
    KeyList position = std::move(*key);
    position.pop_back();
    // A link may not lie below another link of the manifest.
    for (size_t len = 1; len <= position.size(); ++len) {
        KeyList lead(position.begin(), position.begin() + static_cast<std::ptrdiff_t>(len));
        if (links.contains(lead)) return refuse(link_path);
    }
    const auto& comps = parsed_target.components;
    for (size_t i = 0; i < comps.size(); ++i) {
        switch (comps[i].kind) {
            case Kind::CurDir: break;
            case Kind::ParentDir:
                if (position.empty()) return refuse(target);
                position.pop_back();
                break;
            case Kind::Normal:
                position.push_back(component_key(comps[i].text));
                if (i + 1 < comps.size() && links.contains(position)) return refuse(target);
                break;
            case Kind::Prefix:
            case Kind::Root: return refuse(target);
        }
    }
    return {};
}

}  // namespace qel::dataforts::dir
