/* Identities and delegation in C: a root identity issues a permission token to an operator, the
 * operator delegates a narrower one to a node's identity, and both are parsed and verified; then a
 * signature is made and checked.
 *
 *     cc -std=c11 identity.c $(pkg-config --cflags --libs qel) -o identity && ./identity */
#define _POSIX_C_SOURCE 200809L
#include <qel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TRY(call)                                                                            \
    do {                                                                                     \
        const int32_t rc_ = (call);                                                          \
        if (rc_ != 0) {                                                                      \
            fprintf(stderr, "%s:%d: %s returned %d\n", __FILE__, __LINE__, #call, (int)rc_); \
            exit(1);                                                                         \
        }                                                                                    \
    } while (0)

static void show(const char* what, const uint8_t* token, size_t len) {
    char* json = NULL;
    size_t json_len = 0;
    int valid = 0, expired = 0;
    TRY(qel_parse_token(token, len, &json, &json_len));
    TRY(qel_verify_token(token, len, &valid));
    TRY(qel_token_is_expired(token, len, &expired));
    printf("%s: %zu bytes, verifies %d, expired %d\n  %s\n", what, len, valid, expired, json);
    qel_free_string(json);
}

int main(void) {
    IdentityHandle *root = NULL, *op = NULL, *node = NULL;
    uint8_t operator_id[32], node_id[32];
    TRY(qel_identity_generate(&root));
    TRY(qel_identity_generate(&op));
    const uint8_t seed[32] = {7}; /* a node's identity seed (the "identity_seed_hex" of qel_zere_new's JSON) */
    TRY(qel_identity_from_seed(seed, sizeof seed, &node));
    TRY(qel_identity_entity_id(op, operator_id));
    TRY(qel_identity_entity_id(node, node_id));

    uint8_t *parent = NULL, *child = NULL;
    size_t parent_len = 0, child_len = 0;
    TRY(qel_identity_issue_token(root, operator_id, 32, "[\"subscribe\", \"delegate\"]", "ops/alerts", 3600, 1, &parent,
                                 &parent_len));
    show("root -> operator", parent, parent_len);
    TRY(qel_delegate_token(op, parent, parent_len, node_id, 32, "[\"subscribe\"]", &child, &child_len));
    show("operator -> node (delegated)", child, child_len);
    TRY(qel_identity_install_token(node, child, child_len)); /* the node keeps it for "ops/alerts" */
    printf("tokens cached by the node: %zu\n", qel_identity_token_cache_len(node));

    const char* message = "signed by the node";
    uint8_t sig[64];
    int valid = 0;
    TRY(qel_identity_sign(node, (const uint8_t*)message, strlen(message), sig));
    TRY(qel_verify_signature(node_id, 32, (const uint8_t*)message, strlen(message), sig, 64, &valid));
    printf("signature verifies: %d; node id %llu\n", valid, (unsigned long long)qel_identity_node_id(node));
    qel_free_bytes(parent, parent_len);
    qel_free_bytes(child, child_len);
    qel_identity_free(root);
    qel_identity_free(op);
    qel_identity_free(node);
    return 0;
}
