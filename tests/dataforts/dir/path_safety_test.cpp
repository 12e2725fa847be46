// Manifest path safety: joins of entry paths by Windows rules, link checks in step order with the
// string each refusal carries, and component keys.

#include <gtest/gtest.h>

#include "dataforts/dir/path_safety.hpp"

namespace qel::dataforts::dir {
namespace path_safety_test {

TEST(DirPathSafety, SafeJoinTable) {
    const std::filesystem::path root = "/r";
    for (const char* ok : {"a/b", "a//b/", "a/./b", "a\\b", "a\\\\b\\", "a\\.\\b"})
        EXPECT_EQ(*safe_join(root, ok), std::filesystem::path("/r/a/b")) << ok;
    for (const char* bad :
         {"/a", "C:a", "c:/x", "//server/share/x", "./a", "a/../b", "..", "\\a", "C:\\x", "\\\\server\\share\\x",
          "\\\\?\\C:\\x", "\\\\.\\COM1", ".\\a", "a\\..\\b", "../x", "/x", "//s/h/x", "a\\..\\..\\x", "."}) {
        auto r = safe_join(root, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, DirTransferError::Kind::UnsafePath);
        EXPECT_EQ(r.error().detail, bad);
    }
    auto empty = safe_join(root, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "dir transfer: unsafe manifest path \"\"");
    EXPECT_EQ(safe_join(root, "a\\..\\b").error().to_string(), "dir transfer: unsafe manifest path \"a\\\\..\\\\b\"");
    // Names are appended raw: no folding or normalisation of what is created.
    EXPECT_EQ(*safe_join(root, "A/\xC3\x89"), std::filesystem::path("/r/A/\xC3\x89"));
}

TEST(DirPathSafety, ParsesPrefixesByWindowsRules) {
    using K = PathComponent::Kind;
    struct Row {
        const char* path;
        bool absolute;
        std::vector<K> kinds;
    };
    const Row rows[] = {
        {"C:x", false, {K::Prefix, K::Normal}},
        {"C:/x", true, {K::Prefix, K::Root, K::Normal}},
        {"//server/share/x", true, {K::Prefix, K::Root, K::Normal}},
        {"//server", false, {K::Root, K::Normal}},
        {"\\\\?\\C:\\x", true, {K::Prefix, K::Root, K::Normal}},
        {"//./COM1", true, {K::Prefix}},
        {"./a/./b", false, {K::CurDir, K::Normal, K::Normal}},
        {"/./a", false, {K::Root, K::Normal}},
        {"a/../b", false, {K::Normal, K::ParentDir, K::Normal}},
    };
    for (const auto& r : rows) {
        auto p = parse_path(r.path);
        EXPECT_EQ(p.absolute, r.absolute) << r.path;
        std::vector<K> kinds;
        for (const auto& c : p.components) kinds.push_back(c.kind);
        EXPECT_EQ(kinds, r.kinds) << r.path;
    }
}

TEST(DirPathSafety, ComponentKeysFoldCaseAndDecompose) {
    EXPECT_EQ(component_key("A"), "a");
    EXPECT_EQ(component_key("a"), "a");
    EXPECT_EQ(component_key("\xC3\x89"), "e\xCC\x81");  // U+00C9 -> e U+0301
    EXPECT_EQ(component_key("e\xCC\x81"), "e\xCC\x81");
    EXPECT_EQ(component_key("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCF\x82");                  // final sigma: ΣΣ -> σς
    EXPECT_EQ(component_key("\xED\x95\x9C"), "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB");  // 한 -> Hangul jamo
    EXPECT_EQ(component_key("a\xFF"), "a\xEF\xBF\xBD");
    EXPECT_EQ(component_key("\xC3\x9F"), "\xC3\x9F");  // ß stays (lower-casing, not case folding)
    EXPECT_EQ(*symlink_path_key("./D/\xC3\x89"), (KeyList{"d", "e\xCC\x81"}));
    EXPECT_FALSE(symlink_path_key("a/../b"));
    EXPECT_FALSE(symlink_path_key("/a"));
}

TEST(DirPathSafety, SymlinkChecksInStepOrder) {
    LinkKeySet links;
    for (const char* p : {"L", "d/l", "d/l2", "l/m", "x/d/l"}) links.insert(*symlink_path_key(p));
    struct Row {
        const char* link;
        const char* target;
        const char* refused;  // nullptr: accepted; else the carried string
    };
    const Row rows[] = {
        {"l", "x", nullptr},
        {"l", "..", ".."},
        {"l", "./x", nullptr},
        {"d/l", "../x", nullptr},
        {"d/l", "../../x", "../../x"},
        {"l/m", "anything", "l/m"},    // its parent l is the link L by key
        {"d/l", "../L", nullptr},      // the last component may be a link
        {"d/l2", "../L/y", "../L/y"},  // passes through L
        {"l", "C:/x", "C:/x"},
        {"l", "//server/share", "//server/share"},
        {"l", "/x", "/x"},
        {"l", "C:\\x", "C:\\x"},
        {"l", "\\\\server\\share", "\\\\server\\share"},
        {"l", "\\x", "\\x"},
        {"l", "C:x", "C:x"},  // a prefix without a root is refused in the walk
        {"a/../l", "x", "a/../l"},
        {"a/../l", "/etc", "a/../l"},    // a root without a prefix is not absolute by these rules
        {"a/../l", "C:/etc", "C:/etc"},  // the absolute test comes first
        {"e", ".", nullptr},
        {"x/d/l", "../../../q", "../../../q"},
        {"x/d/l", "../../L/z", "../../L/z"},
        {"x/d/l", "../L/z", nullptr},
    };
    for (const auto& r : rows) {
        auto got = check_symlink_target(r.link, r.target, links);
        if (!r.refused) {
            EXPECT_TRUE(got) << r.link << " -> " << r.target << ": " << got.error().to_string();
        } else {
            ASSERT_FALSE(got) << r.link << " -> " << r.target;
            EXPECT_EQ(got.error().kind, DirTransferError::Kind::UnsafePath);
            EXPECT_EQ(got.error().detail, r.refused) << r.link << " -> " << r.target;
        }
    }
}

}  // namespace path_safety_test
}  // namespace qel::dataforts::dir
