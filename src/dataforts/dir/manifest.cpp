#include "dataforts/dir/manifest.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.hpp"

namespace qel::dataforts::dir {

namespace {

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
    put_varint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

void put_text(std::vector<uint8_t>& out, std::string_view s) {
    put_bytes(out, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

using DecodeKind = ManifestDecodeError::Kind;

struct Reader {
    std::span<const uint8_t> in;
    size_t pos = 0;

    size_t remaining() const noexcept { return in.size() - pos; }

    // Reads a varint of at most `max_bytes` bytes whose last byte may hold at most `last_max`.
    Result<uint64_t, ManifestDecodeError> varint(unsigned max_bytes, uint8_t last_max) {
        uint64_t v = 0;
        for (unsigned i = 0; i < max_bytes; ++i) {
            if (pos >= in.size()) return std::unexpected(ManifestDecodeError{DecodeKind::UnexpectedEnd});
            const uint8_t b = in[pos++];
            if (i + 1 == max_bytes && b > last_max) return std::unexpected(ManifestDecodeError{DecodeKind::BadVarint});
            v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) return v;
        }
        return std::unexpected(ManifestDecodeError{DecodeKind::BadVarint});
    }
    Result<uint64_t, ManifestDecodeError> long_varint() { return varint(10, 1); }
    Result<uint32_t, ManifestDecodeError> short_varint() {
        auto v = varint(5, 15);
        if (!v) return std::unexpected(v.error());
        return static_cast<uint32_t>(*v);
    }
    Result<std::span<const uint8_t>, ManifestDecodeError> raw() {
        auto len = long_varint();
        if (!len) return std::unexpected(len.error());
        if (*len > remaining()) return std::unexpected(ManifestDecodeError{DecodeKind::UnexpectedEnd});
        auto s = in.subspan(pos, static_cast<size_t>(*len));
        pos += s.size();
        return s;
    }
    Result<std::string, ManifestDecodeError> text() {
        auto s = raw();
        if (!s) return std::unexpected(s.error());
        std::string_view v(reinterpret_cast<const char*>(s->data()), s->size());
        if (!is_valid_utf8(v)) return std::unexpected(ManifestDecodeError{DecodeKind::BadUtf8});
        return std::string(v);
    }
    Result<std::vector<uint8_t>, ManifestDecodeError> blob() {
        auto len = long_varint();
        if (!len) return std::unexpected(len.error());
        std::vector<uint8_t> out;
        // Reserved only up to what the input can still fill; the check below refuses the rest.
        if (*len <= remaining()) out.reserve(static_cast<size_t>(std::min<uint64_t>(*len, kMaxReservedBlobBytes)));
        if (*len > remaining()) return std::unexpected(ManifestDecodeError{DecodeKind::UnexpectedEnd});
        out.assign(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + *len));
        pos += static_cast<size_t>(*len);
        return out;
    }
};

// Length of the well-formed UTF-8 sequence at `i`, or the length of its maximal ill-formed subpart
// as a negative number.
int utf8_step(std::string_view s, size_t i) noexcept {
    const Utf8Run run = utf8_run_at(s, i);
    return run.len != 0 && run.valid == run.len ? static_cast<int>(run.len) : -static_cast<int>(run.valid);
}

bool needs_escape(char32_t c) {
    if (c == U' ') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return true;
        default: return false;
    }
}

char32_t decode_at(std::string_view s, size_t i, int len) noexcept {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    switch (len) {
        case 1: return b(0);
        case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
    for (size_t i = 0; i < s.size();) {
        const int n = utf8_step(s, i);
        if (n < 0) return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view s) { return lossy_utf8(s); }

std::string quote_escaped(std::string_view raw) {
    const std::string s = is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw);
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const int n = utf8_step(s, i);
        const char32_t c = decode_at(s, i, n);
        switch (c) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (needs_escape(c))
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
                else
                    out.append(s.substr(i, static_cast<size_t>(n)));
        }
        i += static_cast<size_t>(n);
    }
    out += '"';
    return out;
}

std::string ManifestDecodeError::to_string() const {
    switch (kind) {
        case Kind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
        case Kind::BadUtf8: return "Tried to parse invalid utf-8";
        case Kind::BadVarint: return "Tried to decode a varint that did not terminate";
        case Kind::BadVariant: return "Deserialization failed: unknown variant tag";
    }
    return "Deserialization failed: unknown variant tag";
}

std::string DirTransferError::to_string() const {
    switch (kind) {
        case Kind::Io: return "dir transfer io: " + detail;
        case Kind::Blob: return "dir transfer blob: " + blob.to_string();
        case Kind::UnsafePath: return "dir transfer: unsafe manifest path " + quote_escaped(detail);
        case Kind::BadManifest: return "dir transfer: bad manifest: " + detail;
    }
    return "dir transfer io: " + detail;
}

std::vector<uint8_t> DirManifest::encode() const {
    std::vector<uint8_t> out;
    out.push_back(version);
    put_varint(out, entries.size());
    for (const auto& e : entries) {
        put_text(out, e.path);
        out.push_back(static_cast<uint8_t>(e.kind.index()));
        if (const auto* f = std::get_if<FileKind>(&e.kind)) {
            put_varint(out, f->mode);
            put_bytes(out, f->blob);
        } else if (const auto* d = std::get_if<DirKind>(&e.kind)) {
            put_varint(out, d->mode);
        } else {
            put_text(out, std::get<SymlinkKind>(e.kind).target);
        }
    }
    return out;
}

Result<DirManifest, ManifestDecodeError> decode_manifest(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected(ManifestDecodeError{DecodeKind::UnexpectedEnd});
    Reader r{bytes, 1};
    DirManifest m;
    m.version = bytes[0];
    auto count = r.long_varint();
    if (!count) return std::unexpected(count.error());
    if (*count <= r.remaining())
        m.entries.reserve(static_cast<size_t>(std::min<uint64_t>(*count, kMaxReservedEntries)));
    for (uint64_t i = 0; i < *count; ++i) {
        DirEntry e;
        auto path = r.text();
        if (!path) return std::unexpected(path.error());
        e.path = std::move(*path);
        auto tag = r.short_varint();
        if (!tag) return std::unexpected(tag.error());
        switch (*tag) {
            case 0: {
                auto mode = r.short_varint();
                if (!mode) return std::unexpected(mode.error());
                auto blob = r.blob();
                if (!blob) return std::unexpected(blob.error());
                e.kind = FileKind{*mode, std::move(*blob)};
                break;
            }
            case 1: {
                auto mode = r.short_varint();
                if (!mode) return std::unexpected(mode.error());
                e.kind = DirKind{*mode};
                break;
            }
            case 2: {
                auto target = r.text();
                if (!target) return std::unexpected(target.error());
                e.kind = SymlinkKind{std::move(*target)};
                break;
            }
            default: return std::unexpected(ManifestDecodeError{DecodeKind::BadVariant});
        }
        m.entries.push_back(std::move(e));
    }
    return m;
}

}  // namespace qel::dataforts::dir
