"""A throw-away PostgreSQL cluster for end-to-end tests (scripts/pg-cluster).

    with PostgresServer(tmp_path / "pg") as pg:
        pg.url                    # "postgresql://mailnotify@/mailnotify?host=/tmp/…"
        pg.sql("SELECT count(*) FROM mails")   # psql's unaligned output

It listens on a local socket, and with `port` on 127.0.0.1 too (pg.tcp_url),
with tls=(cert, key) speaking TLS there as well; it runs as nobody under
root. When the
server's binaries are absent the test is skipped with that reason.
"""

import os
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "pg-cluster"


class PostgresServer:
    def __init__(self, directory, port=None, tls=None):
        self.directory = Path(directory)
        self.port = port
        self.tls = tls
        self.url = None
        self.tcp_url = f"postgresql://mailnotify@127.0.0.1:{port}/mailnotify" if port else None

    def __enter__(self):
        env = dict(os.environ)
        if self.tls:
            env["PG_CLUSTER_TLS"] = f"{self.tls[0]}:{self.tls[1]}"
        args = [str(SCRIPT), "start", str(self.directory)] + ([str(self.port)] if self.port else [])
        run = subprocess.run(args, capture_output=True, text=True, env=env)
        if run.returncode == 3:
            pytest.skip(run.stderr.strip())
        assert run.returncode == 0, run.stderr
        self.url = run.stdout.strip()
        return self

    def __exit__(self, *exc):
        subprocess.run([str(SCRIPT), "stop", str(self.directory)], check=False)

    def sql(self, statement: str) -> str:
        return subprocess.run(["psql", "-XAtq", self.url, "-c", statement], capture_output=True, text=True,
                              check=True).stdout.strip()
