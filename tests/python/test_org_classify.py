"""qel.org.classify_org_error: the organisation error vocabulary read back by domain and kind."""

import pytest

import qel.org
from qel import _qel as Z


@pytest.mark.parametrize("message, cls, domain, kind, local", [
    ("org:credentials:node_authority_required: org credentials: no node authority is installed — adopt this "
     "node before binding org credentials", Z.OrgCredentialsError, "credentials", "node_authority_required", True),
    ("org:discovery:no_authorized_provider: org discovery: no authorized provider for capability 00 "
     "(0 private candidate(s) considered)", Z.OrgDiscoveryError, "discovery", "no_authorized_provider", True),
    ("org:admission_denied:denied", Z.OrgAdmissionDeniedError, "admission_denied", "denied", False),
    ("org:rpc:server_error: rpc: server returned status 0x8001: boom", Z.OrgError, "rpc", "server_error", False),
])
def test_the_four_domains(message, cls, domain, kind, local):
    for given in (message, cls(message)):
        e = qel.org.classify_org_error(given)
        assert type(e) is cls and str(e) == message
        assert (e.domain, e.kind, e.is_local) == (domain, kind, local)


@pytest.mark.parametrize("message", [
    "org:credentials:a_kind_of_a_later_version: text", "org:elsewhere:denied", "org:admission_denied",
    "org:discovery:no_authorized_provider:no space", "rpc: timeout", "",
])
def test_outside_the_vocabulary_is_unclassified(message):
    e = qel.org.classify_org_error(ValueError(message))
    assert type(e) is Z.OrgUnclassifiedError and isinstance(e, Z.OrgError)
    assert (e.domain, e.kind, e.is_local) == (None, None, False)
