"""A Python placement filter as the placement scheduler asks it: the candidate dict it is shown, and
every way an answer becomes a veto (unknown node, a raising predicate, a non-bool answer)."""

import pytest

from zere_support import node


@pytest.fixture
def mesh():
    n = node()
    yield n
    for name in ("seen", "pick", "raises", "non-bool"):
        n.unregister_placement_filter(name)
    n.shutdown()


def test_candidate_dict_and_answers(mesh, capfd):
    seen = []

    def predicate(candidate):
        seen.append(candidate)
        return candidate["node_id"] == 0x51

    mesh._test_inject_synthetic_peer_with_tags(0x51, ["hardware.gpu=a", "scope:region:eu", "hardware.gpu=a"])
    mesh._test_inject_synthetic_peer(0x52)
    assert mesh.register_placement_filter("pick", predicate)
    assert mesh._test_placement_filter_allows("pick", 0x51) is True
    assert mesh._test_placement_filter_allows("pick", 0x52) is False
    first, second = seen
    assert list(first) == ["node_id", "tags", "metadata"]
    assert first["node_id"] == 0x51 and sorted(first["tags"]) == ["hardware.gpu=a", "scope:region:eu"]
    assert first["metadata"] == {}
    assert second == {"node_id": 0x52, "tags": [], "metadata": {}}
    # A node the capability index does not know: vetoed without asking, silently.
    assert mesh._test_placement_filter_allows("pick", 0x53) is False
    assert len(seen) == 2
    assert capfd.readouterr().err == ""
    with pytest.raises(KeyError):
        mesh._test_placement_filter_allows("nothing-here", 0x51)


@pytest.mark.parametrize("name, predicate, text", [
    ("raises", lambda c: 1 / 0, "predicate raised for candidate 0x5a: ZeroDivisionError: division by zero; vetoing"),
    ("non-bool", lambda c: 1,
     "predicate returned non-bool for candidate 0x5a: TypeError: 'int' object is not an instance of 'bool'; "
     "vetoing"),
    ("non-bool", lambda c: [True], "predicate returned non-bool for candidate 0x5a"),
])
def test_failures_veto_and_write_one_line(mesh, capfd, name, predicate, text):
    mesh._test_inject_synthetic_peer(0x5a)
    assert mesh.register_placement_filter(name, predicate)
    capfd.readouterr()
    assert mesh._test_placement_filter_allows(name, 0x5a) is False
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1
    assert err[0].startswith(f"PyPlacementFilter[{name}]: " + text)
    assert err[0].endswith("; vetoing")
