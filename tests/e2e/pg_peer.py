"""A throw-away PostgreSQL cluster for end-to-end tests (scripts/pg-cluster).

    with PostgresServer(tmp_path / "pg") as pg:
        pg.url                    # "postgresql://mailnotify@/mailnotify?host=/tmp/…"
        pg.sql("SELECT count(*) FROM mails")   # psql's unaligned output

It listens on a local socket only and runs as nobody under root. When the
server's binaries are absent the test is skipped with that reason.
"""

import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "pg-cluster"


class PostgresServer:
    def __init__(self, directory):
        self.directory = Path(directory)
        self.url = None

    def __enter__(self):
        run = subprocess.run([str(SCRIPT), "start", str(self.directory)], capture_output=True, text=True)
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
