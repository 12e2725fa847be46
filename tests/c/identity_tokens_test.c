/* Identities, permission tokens and signatures through the C interface: RFC 8032 test 1, the derived
   ids against Python's hashlib.blake2s, strict verification, token issue / delegate / parse, and the
   argument codes of every export; then the duplicate filter, shard groups and vendor names. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

static void unhex(const char* hex, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        CHECK(sscanf(hex + 2 * i, "%2x", &v) == 1);
        out[i] = (uint8_t)v;
    }
}

static void tohex(const uint8_t* in, size_t n, char* out) {
    for (size_t i = 0; i < n; ++i) sprintf(out + 2 * i, "%02x", in[i]);
    out[2 * n] = '\0';
}

/* The first 8 bytes (LE) of keyed BLAKE2s-256 over data, computed by Python's hashlib. */
static uint64_t python_blake2s_u64(const char* key, const uint8_t* data, size_t n) {
    char hex[129];
    tohex(data, n, hex);
    char cmd[512];
    snprintf(cmd, sizeof cmd,
             "python3 -c \"import hashlib,sys; d=hashlib.blake2s(bytes.fromhex('%s'), key=b'%s').digest(); "
             "print(int.from_bytes(d[:8], 'little'))\"",
             hex, key);
    FILE* p = popen(cmd, "r");
    CHECK(p != NULL);
    char line[64] = {0};
    CHECK(fgets(line, sizeof line, p) != NULL);
    CHECK(pclose(p) == 0);
    return strtoull(line, NULL, 10);
}

static uint64_t xxhsum_u64(const char* text) {
    char cmd[512];
    snprintf(cmd, sizeof cmd, "printf '%%s' '%s' | xxhsum -H3", text);
    FILE* p = popen(cmd, "r");
    CHECK(p != NULL);
    char line[256] = {0};
    CHECK(fgets(line, sizeof line, p) != NULL);
    pclose(p);
    char* eq = strrchr(line, '=');
    CHECK(eq != NULL);
    return strtoull(eq + 1, NULL, 16);
}

static void test_rfc8032_and_derived_ids(void) {
    uint8_t seed[32], pub[32], sig[64], expected_sig[64];
    unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed, 32);
    unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", pub, 32);
    unhex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
        "24655141438e7a100b",
        expected_sig, 64);
    IdentityHandle* id = NULL;
    CHECK_EQ_INT(qel_identity_from_seed(seed, 31, &id), -120);
    CHECK_EQ_INT(qel_identity_from_seed(NULL, 32, &id), -1);
    CHECK_EQ_INT(qel_identity_from_seed(seed, 32, NULL), -1);
    CHECK_EQ_INT(qel_identity_from_seed(seed, (size_t)1 << 63, &id), -3);
    CHECK_EQ_INT(qel_identity_from_state(seed, (size_t)1 << 63, &id), -3);
    CHECK_EQ_INT(qel_identity_from_seed(seed, 32, &id), 0);
    uint8_t eid[32];
    CHECK_EQ_INT(qel_identity_entity_id(id, eid), 0);
    CHECK(memcmp(eid, pub, 32) == 0);
    CHECK_EQ_INT(qel_identity_sign(id, NULL, 0, sig), 0);
    CHECK(memcmp(sig, expected_sig, 64) == 0);
    CHECK_EQ_INT(qel_identity_sign(id, NULL, 1, sig), -1);
    CHECK_EQ_INT(qel_identity_sign(id, (const uint8_t*)"x", (size_t)1 << 63, sig), -3);
    CHECK(qel_identity_node_id(id) == python_blake2s_u64("nwb-oirp-he-u9", pub, 32));
    CHECK(qel_identity_origin_hash(id) == python_blake2s_u64("kbc-dspvqm-t7", pub, 32));

    int valid = -1;
    CHECK_EQ_INT(qel_verify_signature(pub, 32, NULL, 0, sig, 64, &valid), 0);
    CHECK_EQ_INT(valid, 1);
    /* S + L: the same signature with the group order added to S is refused. */
    static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    uint8_t malleable[64];
    memcpy(malleable, sig, 64);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned v = (unsigned)malleable[32 + i] + L[i] + carry;
        malleable[32 + i] = (uint8_t)v;
        carry = v >> 8;
    }
    CHECK_EQ_INT(qel_verify_signature(pub, 32, NULL, 0, malleable, 64, &valid), 0);
    CHECK_EQ_INT(valid, 0);
    /* Small-order keys (the identity point, and the point of order 2) with R the identity, S 0: the
       forged signature that lax verifiers accept for any message. */
    uint8_t small[32] = {1};
    uint8_t forged[64] = {1};
    CHECK_EQ_INT(qel_verify_signature(small, 32, (const uint8_t*)"m", 1, forged, 64, &valid), 0);
    CHECK_EQ_INT(valid, 0);
    unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", small, 32);
    CHECK_EQ_INT(qel_verify_signature(small, 32, (const uint8_t*)"m", 1, forged, 64, &valid), 0);
    CHECK_EQ_INT(valid, 0);
    /* Argument codes. */
    CHECK_EQ_INT(qel_verify_signature(pub, 32, NULL, 0, sig, 64, NULL), -1);
    CHECK_EQ_INT(qel_verify_signature(pub, 32, NULL, 1, sig, 64, &valid), -1);
    CHECK_EQ_INT(qel_verify_signature(pub, 31, NULL, 0, sig, 64, &valid), -120);
    CHECK_EQ_INT(qel_verify_signature(pub, 32, NULL, 0, sig, 63, &valid), -120);
    CHECK_EQ_INT(qel_verify_signature(pub, 32, NULL, 0, NULL, 64, &valid), -1);
    CHECK_EQ_INT(qel_verify_signature(NULL, 32, NULL, 0, sig, 64, &valid), -1);
    CHECK_EQ_INT(qel_verify_signature(pub, (size_t)1 << 63, NULL, 0, sig, 64, &valid), -3);
    CHECK_EQ_INT(qel_verify_signature(pub, 32, NULL, 0, sig, (size_t)1 << 63, &valid), -3);
    CHECK_EQ_INT(qel_verify_signature(pub, 32, (const uint8_t*)"m", (size_t)1 << 63, sig, 64, &valid), -3);
    qel_identity_free(id);
}

static void test_state_and_generations(void) {
    CHECK_EQ_INT(qel_identity_state_size(), 37);
    IdentityHandle* a = NULL;
    CHECK_EQ_INT(qel_identity_generate(&a), 0);
    IdentityHandle* b = NULL;
    CHECK_EQ_INT(qel_identity_at_generation(a, 7, &b), 0);
    IdentityHandle* bad = (IdentityHandle*)0x1;
    CHECK_EQ_INT(qel_identity_at_generation(b, 6, &bad), -120);
    CHECK(bad == (IdentityHandle*)0x1);
    IdentityHandle* same = NULL;
    CHECK_EQ_INT(qel_identity_at_generation(b, 7, &same), 0);
    CHECK_EQ_INT(qel_identity_generation(same), 7);
    CHECK(qel_identity_node_id(same) == qel_identity_node_id(a));
    CHECK(qel_identity_origin_hash(same) == qel_identity_origin_hash(a));

    uint8_t state[38] = {0};
    CHECK_EQ_INT(qel_identity_to_state(b, state), 0);
    CHECK_EQ_INT(state[0], 1);
    CHECK_EQ_INT(state[33], 7);
    IdentityHandle* c = NULL;
    CHECK_EQ_INT(qel_identity_from_state(state, 37, &c), 0);
    CHECK_EQ_INT(qel_identity_generation(c), 7);
    CHECK(qel_identity_node_id(c) == qel_identity_node_id(a));
    IdentityHandle* d = NULL;
    CHECK_EQ_INT(qel_identity_from_state(state, 36, &d), -120);
    CHECK_EQ_INT(qel_identity_from_state(state, 38, &d), -120);
    state[0] = 2;
    CHECK_EQ_INT(qel_identity_from_state(state, 37, &d), -120);
    CHECK(d == NULL);
    uint8_t seed[32];
    CHECK_EQ_INT(qel_identity_to_seed(c, seed), 0);
    CHECK_EQ_INT(qel_identity_from_seed(seed, 32, &d), 0);
    CHECK_EQ_INT(qel_identity_generation(d), 0);
    CHECK(qel_identity_node_id(d) == qel_identity_node_id(a));

    /* Freed handles and handles of another kind. */
    qel_identity_free(c);
    qel_identity_free(c);
    uint8_t sig[64];
    CHECK_EQ_INT(qel_identity_sign(c, NULL, 0, sig), -8);
    CHECK_EQ_INT(qel_identity_generation(c), 0);
    CHECK_EQ_INT(qel_identity_node_id(c), 0);
    CHECK_EQ_INT(qel_identity_to_seed(c, seed), -8);
    RedexHandle* redex = qel_redex_new(NULL);
    IdentityHandle* wrong = (IdentityHandle*)redex;
    CHECK_EQ_INT(qel_identity_sign(wrong, NULL, 0, sig), -1);
    CHECK_EQ_INT(qel_identity_to_state(wrong, state), -1);
    CHECK_EQ_INT(qel_identity_node_id(wrong), 0);
    qel_identity_free(wrong);
    CHECK_EQ_INT(qel_redex_replication_runtime_count(redex), 0);
    qel_redex_free(redex);

    char* kp = qel_generate_keypair();
    char* kp2 = qel_generate_keypair();
    CHECK(kp != NULL && kp2 != NULL);
    CHECK_EQ_INT(strlen(kp), 15 + 64 + 16 + 64 + 2);
    CHECK(strncmp(kp, "{\"public_key\":\"", 15) == 0);
    CHECK(strncmp(kp + 79, "\",\"secret_key\":\"", 16) == 0);
    CHECK(strcmp(kp, kp2) != 0);
    qel_free_string(kp);
    qel_free_string(kp2);
    qel_identity_free(a);
    qel_identity_free(b);
    qel_identity_free(same);
    qel_identity_free(d);
}

static int scope_json_has(const char* json, const char* scope_array) { return strstr(json, scope_array) != NULL; }

static void test_tokens(void) {
    IdentityHandle* root = NULL;
    IdentityHandle* holder = NULL;
    IdentityHandle* other = NULL;
    CHECK_EQ_INT(qel_identity_generate(&root), 0);
    CHECK_EQ_INT(qel_identity_generate(&holder), 0);
    CHECK_EQ_INT(qel_identity_generate(&other), 0);
    IdentityHandle* holder5 = NULL;
    CHECK_EQ_INT(qel_identity_at_generation(holder, 5, &holder5), 0);
    uint8_t holder_id[32], other_id[32];
    CHECK_EQ_INT(qel_identity_entity_id(holder, holder_id), 0);
    CHECK_EQ_INT(qel_identity_entity_id(other, other_id), 0);

    uint8_t* tok = NULL;
    size_t len = 0;
    static const struct {
        const char* scope;
        const char* channel;
        uint32_t ttl;
        int32_t code;
    } issue_cases[] = {
        {"[\"publish\"]", "demo/a", 0, -121},
        {"[\"publish\"]", "demo/a", 31536001, -121},
        {"[\"publish\"]", "demo/a", 31536000, 0},
        {"[]", "demo/a", 60, 0},
        {" [\"publish\",\"publish\"] ", "demo/a", 60, 0},
        {"[\"publish\",\"owner\"]", "demo/a", 60, -120},
        {"publish", "demo/a", 60, -120},
        {"[\"publish\"] x", "demo/a", 60, -120},
        {"[1]", "demo/a", 60, -120},
        {"[\"publish\"]", "Demo/a", 60, -120},
        {"[\"publish\"]", "", 60, -120},
        {"[\"publish\"]", "demo/\xff", 60, -2},
        {"[\"publish\xff\"]", "demo/a", 60, -2},
    };
    for (size_t i = 0; i < sizeof issue_cases / sizeof issue_cases[0]; ++i) {
        tok = NULL;
        int32_t rc = qel_identity_issue_token(root, holder_id, 32, issue_cases[i].scope, issue_cases[i].channel,
                                              issue_cases[i].ttl, 1, &tok, &len);
        if (rc != issue_cases[i].code) {
            fprintf(stderr, "issue case %zu: %d, expected %d\n", i, rc, issue_cases[i].code);
            exit(1);
        }
        if (rc == 0) {
            CHECK(tok != NULL && len == 169);
            qel_free_bytes(tok, (int64_t)len);
        }
    }
    CHECK_EQ_INT(qel_identity_issue_token(root, holder_id, 31, "[]", "demo/a", 60, 1, &tok, &len), -120);
    /* One rule for the family: a NULL pointer is -1, a length above 2^63-1 is -3, both before the
       export's own checks. */
    CHECK_EQ_INT(qel_identity_issue_token(root, NULL, 32, "[]", "demo/a", 60, 1, &tok, &len), -1);
    CHECK_EQ_INT(qel_identity_issue_token(root, holder_id, 32, NULL, "demo/a", 60, 1, &tok, &len), -1);
    CHECK_EQ_INT(qel_identity_issue_token(root, holder_id, 32, "[]", NULL, 60, 1, &tok, &len), -1);
    CHECK_EQ_INT(qel_identity_issue_token(root, holder_id, (size_t)1 << 63, "[]", "demo/a", 60, 1, &tok, &len), -3);
    CHECK_EQ_INT(qel_identity_issue_token(root, holder_id, 32, "[]", "demo/a", 60, 1, NULL, &len), -1);

    /* A fresh token: verifies, not expired, fields as given, channel hash as the xxhsum tool has it. */
    uint8_t* parent = NULL;
    size_t parent_len = 0;
    CHECK_EQ_INT(qel_identity_issue_token(root, holder_id, 32, "[\"subscribe\",\"delegate\",\"publish\"]", "demo/a",
                                          3600, 2, &parent, &parent_len),
                 0);
    int flag = -1;
    CHECK_EQ_INT(qel_verify_token(parent, parent_len, &flag), 0);
    CHECK_EQ_INT(flag, 1);
    CHECK_EQ_INT(qel_token_is_expired(parent, parent_len, &flag), 0);
    CHECK_EQ_INT(flag, 0);
    uint64_t hash = 0;
    CHECK_EQ_INT(qel_channel_hash("demo/a", &hash), 0);
    CHECK(hash == xxhsum_u64("demo/a"));
    CHECK_EQ_INT(qel_channel_hash("Demo/a", &hash), -120);
    CHECK_EQ_INT(qel_channel_hash("demo/\xff", &hash), -2);
    CHECK_EQ_INT(qel_channel_hash(NULL, &hash), -1);
    char* json = NULL;
    size_t json_len = 0;
    CHECK_EQ_INT(qel_parse_token(parent, parent_len, &json, &json_len), 0);
    CHECK_EQ_INT(json_len, strlen(json));
    CHECK(strncmp(json, "{\"issuer_hex\":\"", 15) == 0);
    CHECK(scope_json_has(json, "\"scope\":[\"publish\",\"subscribe\",\"delegate\"],\"channel_hash\":"));
    char expect[128];
    snprintf(expect, sizeof expect, "\"channel_hash\":%llu,\"not_before\":", (unsigned long long)hash);
    CHECK(strstr(json, expect) != NULL);
    CHECK(strstr(json, ",\"delegation_depth\":2,\"issuer_generation\":0,\"nonce\":") != NULL);
    unsigned long long nb = 0, na = 0;
    CHECK(sscanf(strstr(json, "\"not_before\":"), "\"not_before\":%llu,\"not_after\":%llu", &nb, &na) == 2);
    CHECK(na - nb == 3600);
    qel_free_string(json);

    /* Tampering: verify says 0, parse and expiry still answer. */
    uint8_t tampered[169];
    memcpy(tampered, parent, 169);
    tampered[168] ^= 1;
    CHECK_EQ_INT(qel_verify_token(tampered, 169, &flag), 0);
    CHECK_EQ_INT(flag, 0);
    CHECK_EQ_INT(qel_parse_token(tampered, 169, &json, &json_len), 0);
    qel_free_string(json);
    CHECK_EQ_INT(qel_token_is_expired(tampered, 169, &flag), 0);
    CHECK_EQ_INT(qel_verify_token(parent, 168, &flag), -121);
    CHECK_EQ_INT(qel_verify_token(parent, (size_t)1 << 63, &flag), -3);
    CHECK_EQ_INT(qel_parse_token(parent, 170, &json, &json_len), -121);
    CHECK_EQ_INT(qel_token_is_expired(NULL, 169, &flag), -1);

    /* The token cache: a tampered or short token is not installed; lookups hand out the real one. */
    CHECK_EQ_INT(qel_identity_install_token(holder, tampered, 169), -122);
    CHECK_EQ_INT(qel_identity_install_token(holder, parent, 168), -121);
    CHECK_EQ_INT(qel_identity_token_cache_len(holder), 0);
    uint8_t* found = (uint8_t*)0x1;
    size_t found_len = 9;
    CHECK_EQ_INT(qel_identity_lookup_token(holder, holder_id, 32, "demo/a", &found, &found_len), 0);
    CHECK(found == NULL && found_len == 0);
    CHECK_EQ_INT(qel_identity_install_token(holder, parent, 169), 0);
    CHECK_EQ_INT(qel_identity_token_cache_len(holder), 1);
    CHECK_EQ_INT(qel_identity_lookup_token(holder, holder_id, 32, "demo/a", &found, &found_len), 0);
    CHECK(found != NULL && found_len == 169 && memcmp(found, parent, 169) == 0);
    qel_free_bytes(found, (int64_t)found_len);
    CHECK_EQ_INT(qel_identity_lookup_token(holder, holder_id, 32, "Demo/a", &found, &found_len), -120);
    CHECK_EQ_INT(qel_identity_lookup_token(holder, holder_id, 31, "demo/a", &found, &found_len), -120);
    CHECK_EQ_INT(qel_identity_lookup_token(holder, holder_id, 32, NULL, &found, &found_len), -1);
    CHECK_EQ_INT(qel_identity_lookup_token(holder, NULL, 32, "demo/a", &found, &found_len), -1);
    CHECK_EQ_INT(qel_identity_lookup_token(holder, holder_id, (size_t)1 << 63, "demo/a", &found, &found_len), -3);

    /* Delegation: a successful hop, then each refusal in its order. */
    uint8_t* child = NULL;
    size_t child_len = 0;
    CHECK_EQ_INT(
        qel_delegate_token(holder5, parent, parent_len, other_id, 32, "[\"publish\",\"admin\"]", &child, &child_len),
        0);
    CHECK_EQ_INT(qel_parse_token(child, child_len, &json, &json_len), 0);
    CHECK(scope_json_has(json, "\"scope\":[\"publish\"],"));
    CHECK(strstr(json, expect) != NULL);
    CHECK(strstr(json, ",\"delegation_depth\":1,\"issuer_generation\":5,") != NULL);
    char na_text[64];
    snprintf(na_text, sizeof na_text, "\"not_after\":%llu,", na);
    CHECK(strstr(json, na_text) != NULL);
    qel_free_string(json);
    qel_free_bytes(child, (int64_t)child_len);

    uint8_t* no_delegate = NULL;
    uint8_t* depth0 = NULL;
    CHECK_EQ_INT(qel_identity_issue_token(root, holder_id, 32, "[\"publish\"]", "demo/a", 60, 1, &no_delegate, &len),
                 0);
    CHECK_EQ_INT(qel_identity_issue_token(root, holder_id, 32, "[\"delegate\"]", "demo/a", 60, 0, &depth0, &len), 0);
    CHECK_EQ_INT(qel_delegate_token(holder, tampered, 169, other_id, 32, "[]", &child, &child_len), -122);
    CHECK_EQ_INT(qel_delegate_token(holder, depth0, 169, other_id, 32, "[]", &child, &child_len), -125);
    CHECK_EQ_INT(qel_delegate_token(holder, no_delegate, 169, other_id, 32, "[]", &child, &child_len), -126);
    CHECK_EQ_INT(qel_delegate_token(other, parent, 169, other_id, 32, "[]", &child, &child_len), -127);
    CHECK_EQ_INT(qel_delegate_token(holder, parent, 168, other_id, 32, "[]", &child, &child_len), -121);
    CHECK_EQ_INT(qel_delegate_token(holder, parent, (size_t)1 << 63, other_id, 32, "[]", &child, &child_len), -3);
    CHECK_EQ_INT(qel_delegate_token(holder, parent, 169, other_id, (size_t)1 << 63, "[]", &child, &child_len), -3);
    CHECK_EQ_INT(qel_delegate_token(holder, parent, 169, other_id, 31, "[]", &child, &child_len), -120);
    CHECK_EQ_INT(qel_delegate_token(holder, parent, 169, other_id, 32, "[\"x\"]", &child, &child_len), -120);
    CHECK_EQ_INT(qel_delegate_token(holder, parent, 169, other_id, 32, "\xff", &child, &child_len), -2);
    CHECK_EQ_INT(qel_delegate_token(holder, NULL, 169, other_id, 32, "[]", &child, &child_len), -1);
    qel_free_bytes(no_delegate, 169);
    qel_free_bytes(depth0, 169);

    qel_identity_free(holder);
    CHECK_EQ_INT(qel_identity_issue_token(holder, other_id, 32, "[]", "demo/a", 60, 1, &tok, &len), -8);
    CHECK_EQ_INT(qel_delegate_token(holder, parent, 169, other_id, 32, "[]", &child, &child_len), -8);
    CHECK_EQ_INT(qel_identity_install_token(holder, parent, 169), -8);
    CHECK_EQ_INT(qel_identity_token_cache_len(holder), 0);
    qel_free_bytes(parent, (int64_t)parent_len);
    qel_identity_free(root);
    qel_identity_free(other);
    qel_identity_free(holder5);
}

static void test_dedup_and_utilities(void) {
    RedisDedupHandle* big = qel_redis_dedup_new(20000000);
    CHECK_EQ_INT(qel_redis_dedup_capacity(big), 16777216);
    qel_redis_dedup_free(big);
    RedisDedupHandle* def = qel_redis_dedup_new(0);
    CHECK_EQ_INT(qel_redis_dedup_capacity(def), 4096);
    qel_redis_dedup_free(def);

    RedisDedupHandle* d = qel_redis_dedup_new(2);
    CHECK_EQ_INT(qel_redis_dedup_is_empty(d), 1);
    CHECK_EQ_INT(qel_redis_dedup_len(d), 0);
    static const struct {
        const char* id;
        int32_t answer;
    } steps[] = {{"a", 0}, {"b", 0}, {"a", 1}, {"c", 0}, {"a", 0}, {"c", 1}, {"b", 0}, {"\xff", -2}};
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        CHECK_EQ_INT(qel_redis_dedup_is_duplicate(d, steps[i].id), steps[i].answer);
        CHECK_EQ_INT(qel_redis_dedup_len(d), i == 0 ? 1 : 2);
    }
    CHECK_EQ_INT(qel_redis_dedup_is_empty(d), 0);
    CHECK_EQ_INT(qel_redis_dedup_is_duplicate(d, NULL), -1);
    CHECK_EQ_INT(qel_redis_dedup_is_duplicate(NULL, "a"), -1);
    qel_redis_dedup_clear(d);
    CHECK_EQ_INT(qel_redis_dedup_is_empty(d), 1);
    CHECK_EQ_INT(qel_redis_dedup_capacity(d), 2);
    qel_redis_dedup_free(d);
    qel_redis_dedup_free(d);
    CHECK_EQ_INT(qel_redis_dedup_is_duplicate(d, "a"), -1);
    CHECK_EQ_INT(qel_redis_dedup_len(d), 0);
    CHECK_EQ_INT(qel_redis_dedup_is_empty(d), -1);
    qel_redis_dedup_clear(d);

    ShardGroup* g = NULL;
    uint64_t ids[3] = {4, 5, 6};
    CHECK_EQ_INT(qel_shard_group_new(ids, 3, 9, &g), 0);
    CHECK(g != NULL);
    ids[0] = 99;
    /* A group is not a dedup filter: the other family refuses it. */
    CHECK_EQ_INT(qel_redis_dedup_is_duplicate((RedisDedupHandle*)g, "a"), -1);
    CHECK_EQ_INT(qel_redis_dedup_len((RedisDedupHandle*)g), 0);
    qel_shard_group_free(g);
    qel_shard_group_free(g);
    ShardGroup* empty = NULL;
    CHECK_EQ_INT(qel_shard_group_new(NULL, 0, 1, &empty), 0);
    qel_shard_group_free(empty);
    CHECK_EQ_INT(qel_shard_group_new(NULL, 1, 1, &empty), -1);
    CHECK_EQ_INT(qel_shard_group_new(ids, 1, 1, NULL), -1);
    qel_shard_group_free(NULL);

    static const struct {
        const char* in;
        const char* out;
    } vendors[] = {
        {"NVIDIA", "nvidia"}, {"Nvidia", "nvidia"}, {"QualComm", "qualcomm"}, {"amd", "amd"},
        {"Apple", "apple"},   {"intel", "intel"},   {"nvidia ", "unknown"},   {"NVIDIA Corporation", "unknown"},
        {"nv", "unknown"},    {"", "unknown"}};
    for (size_t i = 0; i < sizeof vendors / sizeof vendors[0]; ++i) {
        char* out = NULL;
        size_t out_len = 0;
        CHECK_EQ_INT(qel_normalize_gpu_vendor(vendors[i].in, &out, &out_len), 0);
        CHECK_EQ_STR(out, vendors[i].out);
        CHECK_EQ_INT(out_len, strlen(vendors[i].out));
        qel_free_string(out);
    }
    char* out = NULL;
    size_t out_len = 0;
    CHECK_EQ_INT(qel_normalize_gpu_vendor("nv\xff", &out, &out_len), -2);
    CHECK_EQ_INT(qel_normalize_gpu_vendor(NULL, &out, &out_len), -1);
    CHECK_EQ_INT(qel_normalize_gpu_vendor("amd", NULL, &out_len), -1);
    qel_free_bytes(NULL, 5);
    qel_free_bytes((uint8_t*)0x1, 0);
}

int main(void) {
    test_rfc8032_and_derived_ids();
    test_state_and_generations();
    test_tokens();
    test_dedup_and_utilities();
    printf("identity, tokens and utilities: ok\n");
    return 0;
}
