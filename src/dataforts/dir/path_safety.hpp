#pragma once
// Manifest paths and link targets come from another node: every entry path is joined below a local
// root only when it consists of plain names, and every link must point inside the tree without
// passing through (or lying below) another link of the same manifest.
//
// Paths are read by Windows rules on every platform, so a manifest means the same everywhere; what
// this platform would read otherwise is refused before those rules apply (`check_entry_text`): "/"
// and "\" separate; drive ("C:"), UNC ("\\server\share"), device ("\\.\") and verbatim ("\\?\")
// prefixes and a leading root are recognised; "." vanishes except as the first component; ".." is a
// parent step. Names compare for the link checks by their key: full Unicode lower case, then NFD.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dataforts/dir/manifest.hpp"

namespace qel::dataforts::dir {

struct PathComponent {
    enum class Kind : uint8_t { Prefix, Root, CurDir, ParentDir, Normal };
    Kind kind = Kind::Normal;
    std::string_view text;  // Normal: the name; Prefix: the prefix as written
};

struct ParsedPath {
    bool absolute = false;  // a drive followed by a separator, or a UNC, device or verbatim prefix
    std::vector<PathComponent> components;
};

ParsedPath parse_path(std::string_view path);

// The names of an entry path made only of plain names, or UnsafePath carrying the path.
DirResult<std::vector<std::string>> entry_names(std::string_view entry_path);
// `root` with the entry path's names appended (raw, never folded), or UnsafePath.
DirResult<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view entry_path);

// The texts of one entry as this platform's file calls would take them: a path or link target that
// holds a NUL byte (the kernel's name ends there, so "..\0x" is ".." to it) or a backslash (a
// separator to the rules above, a plain character to the kernel) is refused with BadManifest naming
// the entry's index, so the checks above and the calls that create the entry see the same names.
DirResult<void> check_entry_text(uint64_t index, const DirEntry& entry);

// Every path check a directory fetch makes before it creates anything, over the whole manifest: each
// entry's texts (check_entry_text), each entry path (entry_names) and each link's target against the
// links of the whole manifest (check_symlink_target). The first refusal in manifest order, carrying
// its entry's index; entry texts and paths come first for all entries, then the links.
DirResult<void> check_manifest_paths(const DirManifest& manifest);

// The key of one name: invalid UTF-8 as U+FFFD, Unicode default full lower case (final sigma
// included), then canonical decomposition (NFD).
std::string component_key(std::string_view name);

using KeyList = std::vector<std::string>;
using LinkKeySet = std::set<KeyList>;

// The component keys of a link's path; nothing when the path holds anything but plain names (a
// leading "." is skipped).
std::optional<KeyList> symlink_path_key(std::string_view entry_path);

// Success, or UnsafePath carrying the target (absolute, climbing above the root, passing through a
// link) or the link path (not plain names, lying below a link).
DirResult<void> check_symlink_target(std::string_view link_path, std::string_view target, const LinkKeySet& links);

}  // namespace qel::dataforts::dir
