#pragma once
// Errors of the node authority directory and of its revocation state. Each renders its fixed text
// (to_string); the node adds its own prefix where it reports one.

#include <cstdint>
#include <string>

#include "zere/authority/org_cert.hpp"

namespace qel::zere::authority {

struct RevocationStateError {
    enum class Kind : uint8_t {
        BundleRejected = 0,          // cert
        StateMissing = 1,            // path
        StateCorrupt = 2,            // path, detail
        StateVersion = 3,            // path, version
        StateIo = 4,                 // path, detail
        FsyncUncertain = 5,          // path, detail
        PathPoisoned = 6,            // path
        ReplaceWouldLower = 7,       // path
        SidecarIdentityChanged = 8,  // path
    };
    Kind kind = Kind::StateIo;
    std::string path;
    std::string detail;
    uint32_t version = 0;
    OrgCertError cert = OrgCertError::InvalidWireFormat;

    std::string to_string() const;
    friend bool operator==(const RevocationStateError&, const RevocationStateError&) = default;
};

struct NodeAuthorityError {
    enum class Kind : uint8_t {
        Missing = 0,                   // path
        Corrupt = 1,                   // file, detail
        UnsupportedVersion = 2,        // file, number (version)
        OrgMismatch = 3,               // subject_id (declared org), other_id (certificate org)
        NodeMismatch = 4,              // subject_id (certificate member), other_id (this node)
        InvalidCertificate = 5,        // cert
        GenerationBelowFloor = 6,      // number (generation), floor
        AlreadyOwned = 7,              // subject_id (current org), other_id (candidate org)
        FloorBundleOwnerMismatch = 8,  // subject_id (bundle org), other_id (candidate owner)
        PermissiveKeyMode = 9,         // path, number (mode)
        PermissiveKeyAcl = 10,         // path, detail
        UntrustedDirectory = 11,       // path (directory), detail
        NoInstalledAuthority = 12,     // none
        AdoptionRaced = 13,            // detail
        Io = 14,                       // path, detail
        RevocationState = 15,          // revocation
        SensingRootCollision = 16,     // subject_id (org)
    };
    Kind kind = Kind::Io;
    std::string path;  // path, file or directory, as the variant names it
    std::string detail;
    uint32_t number = 0;  // version, generation or mode
    uint32_t floor = 0;
    // The ids the kind names, as listed beside each kind above: the one the refusal is about
    // and the one it disagrees with.
    Id32 subject_id{};
    Id32 other_id{};
    OrgCertError cert = OrgCertError::InvalidWireFormat;
    RevocationStateError revocation;

    // The variant index (also the status code of the authority operations).
    uint8_t code() const noexcept { return static_cast<uint8_t>(kind); }
    std::string to_string() const;
    friend bool operator==(const NodeAuthorityError&, const NodeAuthorityError&) = default;

    static NodeAuthorityError missing(std::string path);
    static NodeAuthorityError corrupt(std::string file, std::string detail);
    static NodeAuthorityError unsupported_version(std::string file, uint32_t version);
    static NodeAuthorityError org_mismatch(const Id32& declared, const Id32& cert_org);
    static NodeAuthorityError node_mismatch(const Id32& cert_member, const Id32& entity_id);
    static NodeAuthorityError invalid_certificate(OrgCertError e);
    static NodeAuthorityError generation_below_floor(uint32_t generation, uint32_t floor);
    static NodeAuthorityError already_owned(const Id32& current, const Id32& candidate);
    static NodeAuthorityError permissive_key_mode(std::string path, uint32_t mode);
    static NodeAuthorityError permissive_key_acl(std::string path, std::string detail);
    static NodeAuthorityError untrusted_directory(std::string dir, std::string detail);
    static NodeAuthorityError no_installed_authority();
    static NodeAuthorityError io(std::string path, std::string detail);
    static NodeAuthorityError revocation_state(RevocationStateError e);
    static NodeAuthorityError sensing_root_collision(const Id32& org);
};

}  // namespace qel::zere::authority
