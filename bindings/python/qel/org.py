"""Organisation errors by where they happened.

The library raises every organisation failure on the caller side as "org:<domain>:<kind>: <text>"
in one of four domains (credentials, discovery, admission_denied, rpc), as the domain's exception
type (OrgCredentialsError, OrgDiscoveryError, OrgAdmissionDeniedError, OrgError). classify_org_error
reads that vocabulary back: the domain, the kind, and whether anything was sent (`is_local`).
"""

from __future__ import annotations

from ._qel import OrgAdmissionDeniedError, OrgCredentialsError, OrgDiscoveryError, OrgError, OrgUnclassifiedError

__all__ = ["classify_org_error", "DOMAINS"]

# The kinds of each domain, and the exception type the library raises for it.
DOMAINS: dict[str, tuple[type[OrgError], frozenset[str]]] = {
    "credentials": (OrgCredentialsError, frozenset({
        "persistent_identity_required", "node_authority_required", "node_authority_org_mismatch",
        "member_binding_mismatch", "signature_invalid", "dispatcher_binding_mismatch", "acting_org_mismatch",
        "grant_not_for_acting_org", "duplicate_grant", "audience_secret_mismatch", "audience_install_refused",
        "audience_secret_file", "not_currently_valid", "dispatcher_scope_excludes_capability",
        "missing_capability_grant", "ambiguous_capability_grant"})),
    "discovery": (OrgDiscoveryError, frozenset({"no_authorized_provider", "provider_not_direct"})),
    "admission_denied": (OrgAdmissionDeniedError, frozenset({"denied", "not_supported", "unavailable"})),
    "rpc": (OrgError, frozenset({"no_route", "timeout", "server_error", "transport", "codec_encode",
                                 "codec_decode", "capability_denied", "cancelled"})),
}
# Nothing was sent for a refusal of these domains (the call never left this node).
_LOCAL = frozenset({"credentials", "discovery"})


def classify_org_error(error: BaseException | str) -> OrgError:
    """The organisation error that `error` (an exception the library raised, or its message) stands
    for, as its domain's exception type with the attributes `domain`, `kind` and `is_local` (True iff
    nothing was sent). A message outside the vocabulary (another version's, or not an organisation
    error at all) gives OrgUnclassifiedError, whose domain and kind are None and is_local False.
    """
    message = error if isinstance(error, str) else (str(error.args[0]) if error.args else str(error))
    parts = message.split(":", 3)
    found = DOMAINS.get(parts[1]) if len(parts) >= 3 and parts[0] == "org" else None
    kind = parts[2] if found else None
    if found is None or kind not in found[1] or (len(parts) == 4 and not parts[3].startswith(" ")):
        result: OrgError = OrgUnclassifiedError(message)
        result.domain, result.kind, result.is_local = None, None, False  # type: ignore[attr-defined]
        return result
    result = found[0](message)
    result.domain, result.kind, result.is_local = parts[1], kind, parts[1] in _LOCAL  # type: ignore[attr-defined]
    return result
