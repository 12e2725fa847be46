#include "zere/authority/errors.hpp"

#include "base/hex.hpp"

#include <fmt/format.h>

namespace qel::zere::authority {

namespace {
std::string full(const Id32& id) { return hex_encode(id); }
std::string short_id(const Id32& id) { return hex_encode(std::span<const uint8_t>(id.data(), 8)) + "..."; }
}  // namespace

std::string RevocationStateError::to_string() const {
    switch (kind) {
        case Kind::BundleRejected: return "revocation bundle rejected: " + authority::to_string(cert);
        case Kind::StateMissing:
            return fmt::format(
                "revocation state file missing at {}; refusing to start with implicitly empty floors — "
                "provision it as the README shows (\"Organisations\": examples/org_provision.py writes the directory)",
                path);
        case Kind::StateCorrupt:
            return fmt::format(
                "revocation state file at {} is corrupt ({}); refusing to start against silently weaker floors", path,
                detail);
        case Kind::StateVersion:
            return fmt::format("revocation state file at {} has unsupported version {} (this build supports {})", path,
                               version, 1);
        case Kind::StateIo: return fmt::format("revocation state I/O at {}: {}", path, detail);
        case Kind::FsyncUncertain:
            return fmt::format(
                "revocation state at {}: rename landed but the parent-directory fsync failed ({}); disk and "
                "memory can no longer be proven synchronized — path poisoned until a locked reread and a "
                "successful parent-directory fsync recover it",
                path, detail);
        case Kind::PathPoisoned:
            return fmt::format(
                "revocation store path {} is poisoned after a durability-uncertain write; recovery requires a "
                "locked reread republished through the shared store plus a successful parent-directory fsync "
                "(restarting the process is one route, not the requirement)",
                path);
        case Kind::ReplaceWouldLower:
            return fmt::format(
                "refusing to replace the installed revocation store with {}: its live view is lower on at "
                "least one (org, member) floor — an installed floor never lowers; apply a bundle instead",
                path);
        case Kind::SidecarIdentityChanged:
            return fmt::format(
                "revocation store path {} is bound to a different .lock sidecar identity than the one just "
                "opened — the sidecar was recreated or replaced while a same-path core is still live; "
                "refusing to fork the path into two independent security views",
                path);
    }
    return "revocation state error";
}

std::string NodeAuthorityError::to_string() const {
    switch (kind) {
        case Kind::Missing:
            return fmt::format(
                "authority file missing: {}; provision it as the README shows (\"Organisations\": "
                "examples/org_provision.py writes the directory)",
                path);
        case Kind::Corrupt: return fmt::format("authority file corrupt: {} ({})", path, detail);
        case Kind::UnsupportedVersion: return fmt::format("authority file {} has unsupported version {}", path, number);
        case Kind::OrgMismatch:
            return fmt::format("owner-membership.json declares org {} but its certificate was issued by {}",
                               full(subject_id), full(other_id));
        case Kind::NodeMismatch:
            return fmt::format("owner certificate names {}, but this node is {}", short_id(subject_id),
                               short_id(other_id));
        case Kind::InvalidCertificate: return "owner certificate invalid: " + authority::to_string(cert);
        case Kind::GenerationBelowFloor:
            return fmt::format("owner certificate generation {} is below the persisted revocation floor {}", number,
                               floor);
        case Kind::AlreadyOwned:
            return fmt::format(
                "node already owned by org {}; refusing adoption by {} (one node one owner). To transfer, "
                "remove the WHOLE authority directory and re-adopt — deleting only the membership file leaves "
                "the previous org's audience key in place, and the new org's private capabilities would be "
                "sealed under a key that org does not control",
                full(subject_id), full(other_id));
        case Kind::FloorBundleOwnerMismatch:
            return fmt::format(
                "floor bundle signed by org {} but the candidate owner is {}; the adoption ceremony tracks "
                "only the owner root",
                full(subject_id), full(other_id));
        case Kind::PermissiveKeyMode:
            return fmt::format(
                "owner audience key {} has permissive mode 0o{:o} (group/other readable); tighten to 0600 — "
                "refusing to treat a possibly-disclosed audience key as installed",
                path, number);
        case Kind::PermissiveKeyAcl:
            return fmt::format(
                "owner audience key {} has a permissive ACL ({}); refusing to treat a possibly-disclosed "
                "audience key as installed",
                path, detail);
        case Kind::UntrustedDirectory:
            return fmt::format(
                "authority directory {} is not a trusted local boundary: {}; it must be a directory owned by "
                "the current user and not group/other-writable (owner-only 0700) — refusing to provision or "
                "open authority state inside it",
                path, detail);
        case Kind::NoInstalledAuthority:
            return "owner-cert emission requires an installed node authority; provision the authority directory "
                   "(README, \"Organisations\") and install it with install_org_authority first";
        case Kind::AdoptionRaced:
            return fmt::format(
                "adoption ceremony raced a concurrent writer ({}); the candidate authority is NOT installed", detail);
        case Kind::Io: return fmt::format("authority I/O at {}: {}", path, detail);
        case Kind::RevocationState: return revocation.to_string();
        case Kind::SensingRootCollision:
            return fmt::format(
                "explicit sensing fleet root collides with the canonical sensing commitment for org {}; "
                "installing this authority would let legacy sensing registrations coalesce with organization "
                "rows on a shared interest key — refusing (clear or reconfigure sensing_owner_root before "
                "adopting this org)",
                full(subject_id));
    }
    return "node authority error";
}

NodeAuthorityError NodeAuthorityError::missing(std::string path) {
    NodeAuthorityError e;
    e.kind = Kind::Missing;
    e.path = std::move(path);
    return e;
}
NodeAuthorityError NodeAuthorityError::corrupt(std::string file, std::string detail) {
    NodeAuthorityError e;
    e.kind = Kind::Corrupt;
    e.path = std::move(file);
    e.detail = std::move(detail);
    return e;
}
NodeAuthorityError NodeAuthorityError::unsupported_version(std::string file, uint32_t version) {
    NodeAuthorityError e;
    e.kind = Kind::UnsupportedVersion;
    e.path = std::move(file);
    e.number = version;
    return e;
}
NodeAuthorityError NodeAuthorityError::org_mismatch(const Id32& declared, const Id32& cert_org) {
    NodeAuthorityError e;
    e.kind = Kind::OrgMismatch;
    e.subject_id = declared;
    e.other_id = cert_org;
    return e;
}
NodeAuthorityError NodeAuthorityError::node_mismatch(const Id32& cert_member, const Id32& entity_id) {
    NodeAuthorityError e;
    e.kind = Kind::NodeMismatch;
    e.subject_id = cert_member;
    e.other_id = entity_id;
    return e;
}
NodeAuthorityError NodeAuthorityError::invalid_certificate(OrgCertError c) {
    NodeAuthorityError e;
    e.kind = Kind::InvalidCertificate;
    e.cert = c;
    return e;
}
NodeAuthorityError NodeAuthorityError::generation_below_floor(uint32_t generation, uint32_t floor) {
    NodeAuthorityError e;
    e.kind = Kind::GenerationBelowFloor;
    e.number = generation;
    e.floor = floor;
    return e;
}
NodeAuthorityError NodeAuthorityError::already_owned(const Id32& current, const Id32& candidate) {
    NodeAuthorityError e;
    e.kind = Kind::AlreadyOwned;
    e.subject_id = current;
    e.other_id = candidate;
    return e;
}
NodeAuthorityError NodeAuthorityError::permissive_key_mode(std::string path, uint32_t mode) {
    NodeAuthorityError e;
    e.kind = Kind::PermissiveKeyMode;
    e.path = std::move(path);
    e.number = mode;
    return e;
}
NodeAuthorityError NodeAuthorityError::permissive_key_acl(std::string path, std::string detail) {
    NodeAuthorityError e;
    e.kind = Kind::PermissiveKeyAcl;
    e.path = std::move(path);
    e.detail = std::move(detail);
    return e;
}
NodeAuthorityError NodeAuthorityError::untrusted_directory(std::string dir, std::string detail) {
    NodeAuthorityError e;
    e.kind = Kind::UntrustedDirectory;
    e.path = std::move(dir);
    e.detail = std::move(detail);
    return e;
}
NodeAuthorityError NodeAuthorityError::no_installed_authority() {
    NodeAuthorityError e;
    e.kind = Kind::NoInstalledAuthority;
    return e;
}
NodeAuthorityError NodeAuthorityError::io(std::string path, std::string detail) {
    NodeAuthorityError e;
    e.kind = Kind::Io;
    e.path = std::move(path);
    e.detail = std::move(detail);
    return e;
}
NodeAuthorityError NodeAuthorityError::revocation_state(RevocationStateError r) {
    NodeAuthorityError e;
    e.kind = Kind::RevocationState;
    e.revocation = std::move(r);
    return e;
}
NodeAuthorityError NodeAuthorityError::sensing_root_collision(const Id32& org) {
    NodeAuthorityError e;
    e.kind = Kind::SensingRootCollision;
    e.subject_id = org;
    return e;
}

}  // namespace qel::zere::authority
