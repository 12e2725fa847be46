#pragma once
// Directory manifests: one directory tree as a flat list of entries (directories, regular files with
// the encoded BlobRef of their content, symbolic links), each with its path relative to the root,
// and the error of every directory transfer operation.
//
// Byte form: the version byte (1), then an entry count and the entries. Integers are unsigned LEB128
// (a long varint holds 64 bits in at most 10 bytes, the tenth 0 or 1; a short varint 32 bits in at
// most 5, the fifth at most 15; non-minimal forms are accepted). Strings and byte strings are a long
// varint length and that many bytes.
//   entry:   path (string, UTF-8), kind tag (short varint: 0 File, 1 Dir, 2 Symlink), then
//            File: mode (short varint), blob (byte string); Dir: mode; Symlink: target (string, UTF-8)
// Nothing follows the last entry; bytes after it are ignored when reading.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "dataforts/errors.hpp"

namespace qel::dataforts::dir {

struct FileKind {
    uint32_t mode = 0;
    std::vector<uint8_t> blob;  // an encoded BlobRef
    friend bool operator==(const FileKind&, const FileKind&) = default;
};
struct DirKind {
    uint32_t mode = 0;
    friend bool operator==(const DirKind&, const DirKind&) = default;
};
struct SymlinkKind {
    std::string target;  // as the file system reported it, not normalised
    friend bool operator==(const SymlinkKind&, const SymlinkKind&) = default;
};
// Alternatives in tag order: 0 File, 1 Dir, 2 Symlink.
using DirEntryKind = std::variant<FileKind, DirKind, SymlinkKind>;

struct DirEntry {
    std::string path;  // components joined with "/", no leading or trailing separator
    DirEntryKind kind;
    friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct DirManifest {
    uint8_t version = 1;
    std::vector<DirEntry> entries;

    // The byte form above; entries are written in the order given.
    std::vector<uint8_t> encode() const;
    friend bool operator==(const DirManifest&, const DirManifest&) = default;
};

struct ManifestDecodeError {
    enum class Kind : uint8_t { UnexpectedEnd, BadUtf8, BadVarint, BadVariant };
    Kind kind = Kind::UnexpectedEnd;
    std::string to_string() const;
    friend bool operator==(const ManifestDecodeError&, const ManifestDecodeError&) = default;
};

// Reads the byte form. The declared counts are never trusted for allocation: at most 18,724 entries
// and 1,048,576 blob bytes are reserved ahead, and nothing when the declared figure exceeds what
// remains of the input.
Result<DirManifest, ManifestDecodeError> decode_manifest(std::span<const uint8_t> bytes);

inline constexpr size_t kMaxReservedEntries = 18724;
inline constexpr size_t kMaxReservedBlobBytes = 1048576;

struct DirTransferError {
    enum class Kind : uint8_t { Io, Blob, UnsafePath, BadManifest };
    Kind kind = Kind::Io;
    std::string detail;  // Io: the I/O error's text; UnsafePath: the refused string; BadManifest: the detail
    BlobError blob;      // Blob
    int os_code = 0;     // Io: the errno behind it (0: none, or a task failure)
    // The manifest entry a refusal is about (its position in the manifest), when it is about one.
    // Where, not what: two errors that differ only here compare equal, and the text does not show it
    // (a BadManifest detail names the entry itself).
    std::optional<uint64_t> entry_index;

    static DirTransferError io(std::string text, int code = 0) { return {Kind::Io, std::move(text), {}, code, {}}; }
    static DirTransferError from_blob(BlobError e) { return {Kind::Blob, {}, std::move(e), 0, {}}; }
    static DirTransferError unsafe_path(std::string path) { return {Kind::UnsafePath, std::move(path), {}, 0, {}}; }
    static DirTransferError bad_manifest(std::string d) { return {Kind::BadManifest, std::move(d), {}, 0, {}}; }
    DirTransferError&& at_entry(uint64_t index) && {
        entry_index = index;
        return std::move(*this);
    }

    std::string to_string() const;
    friend bool operator==(const DirTransferError& a, const DirTransferError& b) {
        return a.kind == b.kind && a.detail == b.detail && a.blob == b.blob && a.os_code == b.os_code;
    }
};

template <class T>
using DirResult = Result<T, DirTransferError>;

// `s` in double quotes as a string literal: backslash and double quote escaped, \t \r \n \0, other
// non-printable characters as \u{hex}.
std::string quote_escaped(std::string_view s);

// `s` as UTF-8: every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace qel::dataforts::dir
