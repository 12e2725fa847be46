// Directory manifests as they arrive from another node: whatever decodes must encode to bytes that
// decode to an equal manifest; every entry path and link target goes through the path checks, and
// every File entry's blob through the reference decoder, without fault.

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
    return 0;
}

QEL_FUZZ_SEEDS(dir_manifest) {
    using namespace qel::dataforts;
    using namespace qel::dataforts::dir;
    Hash h{};
    h[0] = 0x5A;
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
    };
}
