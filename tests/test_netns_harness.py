"""The namespace harness says why it cannot run, so that the fault tests skip instead of erroring:
here with an `ip` of the test's own that adds namespaces but cannot enter them, as in a chroot
whose / is not a mount point."""
import os

import pytest

import netns_cluster
from netns_cluster import NetnsCluster

FAKE_IP = """#!/bin/sh
case "$2" in
  exec) echo 'mount --make-rslave / failed: Invalid argument' >&2; exit 1 ;;
  *) exit 0 ;;
esac
"""


def test_a_namespace_that_cannot_be_entered_makes_the_harness_unavailable(tmp_path, monkeypatch):
    if os.geteuid() != 0:
        pytest.skip("the check runs only as root")
    fake = tmp_path / "ip"
    fake.write_text(FAKE_IP)
    fake.chmod(0o755)
    monkeypatch.setattr(netns_cluster, "IP", str(fake))
    why = NetnsCluster.unavailable()
    assert why.startswith("cannot enter a network namespace: mount --make-rslave / failed"), why
