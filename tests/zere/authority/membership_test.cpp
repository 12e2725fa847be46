#include <gtest/gtest.h>

#include "authority_fixture.hpp"

namespace qel::zere::authority::test {
namespace {

TEST(OrgCertError, MessagesRenderExactly) {
    EXPECT_EQ(org_cert_error_message(12), "grant violates rights ⊇ DISCOVER ⇔ discovery binding present");
    EXPECT_EQ(org_cert_error_message(4), "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS");
    EXPECT_EQ(org_cert_error_message(5), "certificate validity window is zero or reversed (not_after <= not_before)");
    EXPECT_EQ(NodeAuthorityError::invalid_certificate(OrgCertError::Expired).to_string(),
              "owner certificate invalid: certificate expired");
    EXPECT_EQ(NodeAuthorityError::no_installed_authority().code(), 12);
}

TEST(NodeAuthorityConfig, ReaderForms) {
    AuthorityDir a;
    const std::string org = hex_encode(a.org.entity_id());
    const std::string cert = hex_encode(a.cert().to_bytes());
    struct Case {
        std::string json;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"{\"version\":1,\"owner_org\":\"" + org + "\",\"owner_cert\":\"" + cert +
             "\",\"verification_skew_secs\":7} \n",
         ""},
        {"[1,\"" + org + "\",\"" + cert + "\"]", ""},
        {"[1,\"" + org + "\",\"" + cert + "\",7]", ""},
        {"[1,\"" + org + "\"]",
         "invalid length 2, expected struct NodeAuthorityConfig with 4 elements at line 1 column "},
        {"{\"version\":1,\"version\":1}", "duplicate field `version` at line 1 column 22"},
        {"{\"version\":1,\"owner_org\":\"" + org + "\"}", "missing field `owner_cert` at line 1 column "},
        {"{\"version\":1,\"owner_org\":\"" + org.substr(0, 62) + "\"", "org_id must be 32 bytes at line 1 column "},
        {"{\"version\":1,\"owner_org\":\"abc\"", "Odd number of digits at line 1 column "},
        {"{\"version\":1,\"owner_org\":\"" + org + "\",\"owner_cert\":\"00\"}",
         "invalid wire format at line 1 column "},
        {"{\"version\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {"{\"version\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {"{\"version\":\"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 14"},
        {"{\"version\":1,\"owner_org\":\"" + org + "\",\"owner_cert\":\"" + cert + "\"} x",
         "trailing characters at line 1 column "},
        {"7", "invalid type: integer `7`, expected struct NodeAuthorityConfig at line 1 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = NodeAuthorityConfig::from_json(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->owner_org, a.org.entity_id());
            EXPECT_EQ(r->owner_cert, a.cert());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
        }
    }
}

TEST(VerifyOwnerMembership, ChecksInOrder) {
    AuthorityDir a;
    const Id32 me = a.node.entity_id();
    auto config = [&](OwnerCert c, uint32_t version = 1, uint64_t skew = 0) {
        NodeAuthorityConfig cfg;
        cfg.version = version;
        cfg.owner_org = a.org.entity_id();
        cfg.owner_cert = c;
        cfg.verification_skew_secs = skew;
        return cfg;
    };
    const FloorSnapshot none;
    auto code = [&](const NodeAuthorityConfig& cfg, uint64_t now, const FloorSnapshot& floors) {
        auto r = verify_owner_membership(cfg, me, floors, now);
        return r ? std::string("ok") : r.error().to_string();
    };
    const OwnerCert good = sign_cert(a.org, me, 1000, 2000, 5);
    EXPECT_EQ(code(config(good), 1500, none), "ok");
    EXPECT_EQ(code(config(good, 2), 1500, none), "authority file owner-membership.json has unsupported version 2");

    const EntityKeypair other = EntityKeypair::generate();
    NodeAuthorityConfig wrong_org = config(good);
    wrong_org.owner_org = other.entity_id();
    EXPECT_EQ(code(wrong_org, 1500, none), "owner-membership.json declares org " + hex_encode(other.entity_id()) +
                                               " but its certificate was issued by " + hex_encode(a.org.entity_id()));
    const OwnerCert for_other = sign_cert(a.org, other.entity_id(), 1000, 2000, 5);
    EXPECT_EQ(code(config(for_other), 1500, none),
              "owner certificate names " + hex_encode(std::span(other.entity_id()).first(8)) +
                  "..., but this node is " + hex_encode(std::span(me).first(8)) + "...");

    EXPECT_EQ(code(config(sign_cert(a.org, me, 2000, 2000, 5)), 1500, none),
              "owner certificate invalid: " + org_cert_error_message(5));
    EXPECT_EQ(code(config(sign_cert(a.org, me, 0, MAX_ORG_CERT_TTL_SECS + 1, 5)), 1500, none),
              "owner certificate invalid: " + org_cert_error_message(4));
    OwnerCert forged = good;
    forged.generation = 6;  // no longer what was signed
    EXPECT_EQ(code(config(forged), 1500, none), "owner certificate invalid: invalid signature");
    EXPECT_EQ(code(config(good, 1, 301), 1500, none), "owner certificate invalid: " + org_cert_error_message(6));
    // The window with 300 s of skew: [700, 2300).
    EXPECT_EQ(code(config(good, 1, 300), 699, none), "owner certificate invalid: certificate not yet valid");
    EXPECT_EQ(code(config(good, 1, 300), 700, none), "ok");
    EXPECT_EQ(code(config(good, 1, 300), 2299, none), "ok");
    EXPECT_EQ(code(config(good, 1, 300), 2300, none), "owner certificate invalid: certificate expired");

    FloorSnapshot floors{{{a.org.entity_id(), me}, 6}};
    EXPECT_EQ(code(config(good), 1500, floors),
              "owner certificate generation 5 is below the persisted revocation floor 6");
    floors[{a.org.entity_id(), me}] = 5;
    EXPECT_EQ(code(config(good), 1500, floors), "ok");
}

// ---------------------------------------------------------------------------------------------------
// Revocation state.

std::string state_with(const AuthorityDir& a, std::initializer_list<std::pair<Id32, uint32_t>> floors) {
    std::string s = "{\"version\":1,\"floors\":[";
    bool first = true;
    for (const auto& [member, floor] : floors) {
        if (!first) s += ",";
        first = false;
        s += "[\"" + hex_encode(a.org.entity_id()) + "\",\"" + hex_encode(member) + "\"," + std::to_string(floor) + "]";
    }
    return s + "]}";
}

TEST(RevocationStateStore, ReopenOnlyRaisesAndNotifiesInKeyOrder) {
    AuthorityDir a;
    Id32 m1{}, m2{};
    m1.fill(0x01);
    m2.fill(0x02);
    a.write_state(state_with(a, {{m1, 3}}));
    auto core = RevocationStateStore::open(a.state_path());
    ASSERT_TRUE(core) << core.error().to_string();
    std::vector<std::vector<RaisedFloor>> seen;
    const uint64_t id = (*core)->register_listener([&](const std::vector<RaisedFloor>& r) { seen.push_back(r); });
    EXPECT_EQ(id, 0u);
    EXPECT_EQ((*core)->generation(), 0u);

    a.write_state(state_with(a, {{m2, 1}, {m1, 5}}));
    auto again = RevocationStateStore::open(a.state_path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *core);
    EXPECT_EQ((*core)->generation(), 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<RaisedFloor>{{a.org.entity_id(), m1, 5}, {a.org.entity_id(), m2, 1}}));

    // Lowered on disk: the live floors stay, only the generation moves.
    a.write_state(state_with(a, {{m1, 2}}));
    ASSERT_TRUE(RevocationStateStore::open(a.state_path()));
    EXPECT_EQ((*core)->generation(), 2u);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ((*core)->snapshot()->at({a.org.entity_id(), m1}), 5u);

    (*core)->remove_listener(id);
    EXPECT_EQ((*core)->listener_count(), 0u);

    // Once every handle is gone a reopen starts a fresh core from disk.
    core = std::unexpected(RevocationStateError{});
    again = std::unexpected(RevocationStateError{});
    auto fresh = RevocationStateStore::open(a.state_path());
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)->generation(), 0u);
    EXPECT_EQ((*fresh)->snapshot()->at({a.org.entity_id(), m1}), 2u);
    EXPECT_FALSE((*fresh)->snapshot()->contains({a.org.entity_id(), m2}));
}

TEST(RevocationStateStore, FileRules) {
    AuthorityDir a;
    Id32 m{};
    m.fill(0x09);
    const std::string path = a.state_path().string();
    struct Case {
        std::string json;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{\"version\":1,\"floors\":[]}", ""},
        {"[1,[]]", ""},
        {state_with(a, {{m, 0}, {m, 7}}), ""},  // floor 0 is skipped before the duplicate test
        {"{\"version\":2,\"floors\":[]}",
         "revocation state file at " + path + " has unsupported version 2 (this build supports 1)"},
        {state_with(a, {{m, 5}, {m, 7}}), "revocation state file at " + path +
                                              " is corrupt (duplicate (org, member) floor entry); refusing to start "
                                              "against silently weaker floors"},
        {"{\"version\":1}",
         "revocation state file at " + path + " is corrupt (missing field `floors` at line 1 column 13)"},
        {"[1]",
         "revocation state file at " + path +
             " is corrupt (invalid length 1, expected struct PersistedStateFile with 2 elements at line 1 column 3)"},
        {state_with(a, {{m, 1}}).replace(state_with(a, {{m, 1}}).find(",1]"), 3, ",4294967296]"),
         "revocation state file at " + path + " is corrupt (invalid value: integer `4294967296`, expected u32"},
        {"{\"version\":1,\"floors\":[{\"org\":\"00\",\"member\":\"00\",\"floor\":1}]}",
         "revocation state file at " + path + " is corrupt (org_id must be 32 bytes at line 1 column 34)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        a.write_state(c.json);
        auto r = RevocationStateStore::open(a.state_path());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            if (c.json.find("\"floors\":[]") == std::string::npos && c.json != "[1,[]]") {
                EXPECT_EQ((*r)->snapshot()->at({a.org.entity_id(), m}), 7u);
            }
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
        }
    }
}

TEST(RevocationStateStore, RefusesLinkedStateAndRecreatedSidecar) {
    AuthorityDir a;
    // A state file that is a link, even to a regular file.
    fs::rename(a.state_path(), a.tmp.path() / "real.json");
    fs::create_symlink(a.tmp.path() / "real.json", a.state_path());
    auto r = RevocationStateStore::open(a.state_path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "revocation state I/O at " + a.state_path().string() +
                                         ": refusing non-regular backing path (symlink/FIFO/other): refusing symlink: "
                                         "authority files must be regular files");
    fs::remove(a.state_path());
    a.write_state("{\"version\":1,\"floors\":[]}");

    // A missing state file is refused, never empty; the sidecar stays behind.
    fs::remove(a.state_path());
    r = RevocationStateStore::open(a.state_path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RevocationStateError::Kind::StateMissing);
    EXPECT_TRUE(fs::exists(a.dir / "revocation-state.json.lock"));
    a.write_state("{\"version\":1,\"floors\":[]}");

    // The sidecar deleted and recreated while a core of the path lives.
    auto core = RevocationStateStore::open(a.state_path());
    ASSERT_TRUE(core);
    const fs::path sidecar = a.dir / "revocation-state.json.lock";
    const fs::path keep = a.tmp.path() / "old-sidecar";
    fs::rename(sidecar, keep);  // kept alive so the new file cannot reuse its inode
    r = RevocationStateStore::open(a.state_path());
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        "revocation store path " + a.state_path().string() +
            " is bound to a different .lock sidecar identity than the one just opened — the sidecar was recreated "
            "or replaced while a same-path core is still live; refusing to fork the path into two independent "
            "security views");
    core = std::unexpected(RevocationStateError{});
    EXPECT_TRUE(RevocationStateStore::open(a.state_path()));
}

TEST(RevocationStateStore, LockedReopenClearsAPoisonedPathAndTellsListeners) {
    AuthorityDir a;
    auto core = RevocationStateStore::open(a.state_path());
    ASSERT_TRUE(core);
    int empty_calls = 0;
    (*core)->register_listener([&](const std::vector<RaisedFloor>& r) { empty_calls += r.empty(); });
    PoisonedPathRegistry::poison((*core)->sidecar_identity(), (*core)->backing_path());
    EXPECT_TRUE(PoisonedPathRegistry::is_poisoned(SidecarIdentity{}, a.state_path()));
    ASSERT_TRUE(RevocationStateStore::open(a.state_path()));
    EXPECT_FALSE(PoisonedPathRegistry::is_poisoned((*core)->sidecar_identity(), a.state_path()));
    EXPECT_EQ(empty_calls, 1);
}

}  // namespace
}  // namespace qel::zere::authority::test
