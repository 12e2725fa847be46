"""What is planted at a payment store's path (a FIFO with no writer, a directory, a link to the endless
/dev/zero) is refused at once with an error naming the file, through every Python call that reads a
payment store, and the planted thing and its folder stay as they were."""

import os
import threading

import pytest

from qel import _qel as Z
from zere_support import node

PLANTS = ("fifo", "directory", "endless_link")


def plant(path, what):
    if what == "fifo":
        os.mkfifo(path)
    elif what == "directory":
        os.mkdir(path)
    else:
        os.symlink("/dev/zero", path)


def answer_within(call, seconds=1.0):
    """The call's return value or exception, or a failure when it is still running after `seconds`.
    A reader stuck on a FIFO is released by opening the FIFO for writing, so the test can end."""
    box = {}

    def run():
        try:
            box["value"] = call()
        except Exception as e:  # the refusal is what is looked at
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    return t, box


def planted_state(path):
    return (os.path.islink(path), os.path.isdir(path) and not os.path.islink(path),
            os.path.exists(path) and not os.path.isdir(path) and not os.path.islink(path) and
            not os.path.isfile(path))


def check_refused(tmp_path, path, what, call):
    lock = os.path.basename(path) + ".lock"
    before = set(os.listdir(tmp_path)) - {lock}
    shape = planted_state(path)
    t, box = answer_within(call)
    if t.is_alive():
        if what == "fifo":
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        t.join(5)
        pytest.fail(f"{call} at a planted {what} was still reading after 1 s")
    text = str(box["error"]) if "error" in box else box["value"]
    assert f"{path} is not a regular file" in text, text
    assert planted_state(path) == shape
    # Only the store's own lock file may appear beside it.
    assert set(os.listdir(tmp_path)) - {lock} == before
    if what == "directory":
        assert os.listdir(path) == []
    return box


@pytest.fixture
def mesh():
    n = node()
    yield n
    n.shutdown()


@pytest.mark.parametrize("what", PLANTS)
def test_spend_policy_at_a_planted_path(mesh, tmp_path, what):
    path = str(tmp_path / "policy.json")
    plant(path, what)
    http = Z.PaymentHttpClient(path)
    gateway = Z.CapabilityGateway(mesh, None, payment_policy_path=path)
    for call in (http.pending_payments, lambda: http.approve_payment("q"), gateway.pending_payments,
                 lambda: gateway.approve_payment("q"), lambda: gateway.reject_payment("q")):
        box = check_refused(tmp_path, path, what, call)
        assert box["value"].startswith('{"error":"payment store I/O error at %s: ' % path), box


@pytest.mark.parametrize("what", PLANTS)
def test_provider_state_and_billing_log_at_a_planted_path(mesh, tmp_path, what):
    state, log = str(tmp_path / "state.json"), str(tmp_path / "billing.jsonl")
    plant(state, what)
    plant(log, what)
    provider = Z.PaymentProvider(mesh, state, billing_log_path=log, unsafe_dev_mock_facilitator=True)
    box = check_refused(tmp_path, state, what, provider.frozen_quotes)
    assert isinstance(box["error"], RuntimeError)
    assert str(box["error"]).startswith(f"read payment state: payment store I/O error at {state}: ")
    box = check_refused(tmp_path, log, what, provider.read_billing)
    assert isinstance(box["error"], RuntimeError)
    assert str(box["error"]).startswith(f"read billing log: billing log I/O error at {log}: ")
