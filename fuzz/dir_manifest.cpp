// Directory manifests as they arrive from another node: whatever decodes must encode to bytes that
// decode to an equal manifest; every entry path and link target goes through the path checks, and
// every File entry's blob through the reference decoder, without fault. A manifest the fetch's path
// check accepts must mean the same to the kernel: every name it would create is one plain name (no
// NUL, no "/", no backslash, not "." or ".."), and every link target, read as the kernel reads it
// ("/" the only separator), stays inside the tree from the link's own directory.

#include "dataforts/blob_ref.hpp"
#include "dataforts/dir/manifest.hpp"
#include "dataforts/dir/path_safety.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(dir_manifest) {
    using namespace qel::dataforts::dir;
    auto m = decode_manifest({data, size});
    if (!m) return 0;
    auto again = decode_manifest(m->encode());
    qel::fuzz::require(again.has_value() && *again == *m);
    LinkKeySet links;
    for (const auto& e : m->entries)
        if (std::holds_alternative<SymlinkKind>(e.kind))
            if (auto key = symlink_path_key(e.path)) links.insert(std::move(*key));
    for (const auto& e : m->entries) {
        (void)safe_join("/r", e.path);
        if (const auto* l = std::get_if<SymlinkKind>(&e.kind)) (void)check_symlink_target(e.path, l->target, links);
        if (const auto* f = std::get_if<FileKind>(&e.kind)) (void)qel::dataforts::BlobRef::from_bytes(f->blob);
    }
    auto checked = check_manifest_paths(*m);
    if (!checked) {
        qel::fuzz::require(checked.error().entry_index.has_value() && *checked.error().entry_index < m->entries.size());
        return 0;
    }
    for (const auto& e : m->entries) {
        auto names = entry_names(e.path);
        qel::fuzz::require(names.has_value() && !names->empty());
        for (const auto& n : *names)
            qel::fuzz::require(!n.empty() && n != "." && n != ".." && n.find('\0') == std::string::npos &&
                               n.find('/') == std::string::npos && n.find('\\') == std::string::npos);
        const auto* l = std::get_if<SymlinkKind>(&e.kind);
        if (!l) continue;
        qel::fuzz::require(l->target.find('\0') == std::string::npos && (l->target.empty() || l->target[0] != '/'));
        // The kernel's walk from the link's directory never climbs above the tree's root.
        std::vector<std::string_view> at(names->begin(), names->end() - 1);
        std::string_view t = l->target;
        while (!t.empty()) {
            const size_t cut = t.find('/');
            const std::string_view part = t.substr(0, cut);
            t = cut == std::string_view::npos ? std::string_view{} : t.substr(cut + 1);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                qel::fuzz::require(!at.empty());
                at.pop_back();
            } else {
                at.push_back(part);
            }
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(dir_manifest) {
    using namespace qel::dataforts;
    using namespace qel::dataforts::dir;
    Hash h{};
    h[0] = 0x5A;
    // One 4 MiB chunk named 4,096 times: a 16 GiB declaration.
    const std::vector<uint8_t> many_mentions =
        BlobRef::manifest("zere://m", std::vector<ManifestChunk>(4096, ManifestChunk{h, 4194304}), 4096ull * 4194304)
            .value()
            .to_bytes();
    return {
        DirManifest{}.encode(),
        {0x01, 0x02, 0x01, 0x61, 0x01, 0x00, 0x03, 0x61, 0x2F, 0x6C, 0x02, 0x01, 0x78},
        DirManifest{1,
                    {{"d", DirKind{0}},
                     {"d/f", FileKind{0, BlobRef::small("zere://f", h, 3).to_bytes()}},
                     {"d/l", SymlinkKind{"../L/y"}},
                     {"L", SymlinkKind{"d"}},
                     {"a\\..\\..\\x", DirKind{0}},
                     {"\xC3\x89/\xCE\xA3", SymlinkKind{"C:/x"}}}}
            .encode(),
        // One seed per hostile form: names and targets with NUL and backslash, "..", absolute and
        // device forms, a link below a link, and a file naming one chunk many times.
        DirManifest{1, {{std::string("..\0", 3), DirKind{0}}}}.encode(),
        DirManifest{1, {{"ok", SymlinkKind{std::string("..\0zz", 5)}}}}.encode(),
        DirManifest{1, {{"l", SymlinkKind{"x\\y/../.."}}}}.encode(),
        DirManifest{1, {{"d", DirKind{0}}, {"d/l", SymlinkKind{"../../x"}}}}.encode(),
        DirManifest{1, {{"//./nul", DirKind{0}}, {"l", SymlinkKind{"/dev/null"}}}}.encode(),
        DirManifest{1, {{"L", SymlinkKind{"d"}}, {"l/m", SymlinkKind{"y"}}}}.encode(),
        DirManifest{1, {{"big", FileKind{0, many_mentions}}}}.encode(),
    };
}
