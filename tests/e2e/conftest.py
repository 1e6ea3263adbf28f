"""Shared set-up of the end-to-end tests.

The session must run inside a private network namespace (scripts/in-netns,
as `make e2e` and `make test` do), so that tests may bind ports 25, 465 and
8080 without touching the machine's own. Tests run one after another; each
stops what it started.

Fixtures:
    start_service(config=None, **kw) -> Service   started in the test's
        tmp_path (see service.py for the arguments); stopped at teardown.
    ca -> CA            a throw-away certificate authority in tmp_path
    good_cert -> (cert, key)   issued by `ca` for localhost and 127.0.0.1
    service(config) -> Service   start_service with SSL_CERT_FILE at `ca`
"""

import os

import pytest

from peers import CA
from service import Service


def pytest_configure(config):
    if os.environ.get("MAILNOTIFY_NETNS") != "1":
        pytest.exit("the end-to-end tests bind fixed ports and must run in a private network "
                    "namespace: scripts/in-netns /usr/bin/python3 -m pytest tests/e2e "
                    "(or make e2e)", returncode=2)


@pytest.fixture
def start_service(tmp_path):
    started = []

    def start(config=None, **kw):
        kw.setdefault("directory", tmp_path)
        service = Service(config, **kw)
        started.append(service)
        return service

    yield start
    for service in started:
        service.stop()


@pytest.fixture
def ca(tmp_path):
    return CA(tmp_path / "ca")


@pytest.fixture
def good_cert(ca):
    return ca.issue(["localhost", "127.0.0.1"])


@pytest.fixture
def service(start_service, ca):
    """start(config) -> a running service that trusts `ca`."""
    def start(cfg):
        return start_service(cfg, env={"SSL_CERT_FILE": str(ca.cert_path)})
    return start
