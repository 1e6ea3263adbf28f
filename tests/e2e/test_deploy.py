"""The Debian package and its systemd unit, as a user installs them.

The package is built once per session with cpack from the CMake build folder
of the binary under test, into a temporary folder, and unpacked there with
dpkg-deb; the tests look at what an installation would put on a machine, and
run the unpacked binary with the unpacked configuration.
"""

import gzip
import json
import os
import re
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from peers import MailServer
from service import REPO, Service, binary

ROUTE = "/notification/mail/send"

# What the package installs: path, mode.
FILES = {
    "etc/mailnotify/config.json": "-rw-r--r--",
    "lib/systemd/system/mailnotify.service": "-rw-r--r--",
    "usr/bin/mailnotify": "-rwxr-xr-x",
    "usr/share/doc/mailnotify/README.md": "-rw-r--r--",
    "usr/share/doc/mailnotify/changelog.gz": "-rw-r--r--",
    "usr/share/doc/mailnotify/copyright": "-rw-r--r--",
    "usr/share/man/man1/mailnotify.1.gz": "-rw-r--r--",
}


def run(*args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    return subprocess.run(list(args), **kw)


class Package:
    def __init__(self, path: Path, root: Path, build: Path):
        self.path = path    # the .deb
        self.root = root    # its contents, unpacked
        self.build = build  # the CMake build folder it came from

    def field(self, name: str) -> str:
        return run("dpkg-deb", "-f", str(self.path), name, check=True).stdout.strip()


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    build = Path(binary()).resolve().parent
    if not (build / "CPackConfig.cmake").exists():
        pytest.skip(f"{binary()} is not in a CMake build folder; nothing to package")
    out = tmp_path_factory.mktemp("deb")
    made = run("cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B", str(out),
               cwd=build)
    assert made.returncode == 0, made.stdout + made.stderr
    [deb] = out.glob("*.deb")
    root = out / "root"
    run("dpkg-deb", "-x", str(deb), str(root), check=True)
    return Package(deb, root, build)


def project_version(build: Path) -> str:
    cache = (build / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


# -- the package's contents and control data ----------------------------------

def test_file_name_and_file_list(package):
    arch = run("dpkg", "--print-architecture", check=True).stdout.strip()
    assert package.path.name == f"mailnotify_{project_version(package.build)}_{arch}.deb"
    listing = run("dpkg-deb", "-c", str(package.path), check=True).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path.removeprefix("./")] = mode
    assert files == FILES


def test_control_fields(package):
    assert package.field("Package") == "mailnotify"
    assert package.field("Version") == project_version(package.build)
    assert package.field("Architecture") == run("dpkg", "--print-architecture").stdout.strip()
    assert package.field("Section") == "mail"
    assert "<" in package.field("Maintainer")
    # The changelog's latest entry is this version.
    with gzip.open(package.root / "usr/share/doc/mailnotify/changelog.gz", "rt") as f:
        assert f.readline().startswith(f"mailnotify ({package.field('Version')}) ")


def test_dependencies_are_those_of_the_binary(package):
    """Every shared library the binary needs comes from a package in Depends:
    dpkg-shlibdeps computed them from the binary, none was left out."""
    depends = {}
    for item in package.field("Depends").split(","):
        name, _, bound = item.strip().partition(" ")
        depends[name] = bound
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]",
                        run("readelf", "-d", str(package.root / "usr/bin/mailnotify")).stdout)
    assert "libsystemd.so.0" in needed and "libssl.so.3" in needed
    for soname in needed:
        # The packages holding a file of that name (the dpkg database may
        # name /lib or /usr/lib, whichever the package shipped).
        owners = {line.split(":")[0]
                  for line in run("dpkg", "-S", f"*/{soname}").stdout.splitlines()}
        assert owners & depends.keys(), (soname, owners, depends)
    assert "adduser" in depends  # postinst makes the system user


def test_conffile_and_maintainer_scripts(package):
    control = package.path.parent / "control"
    run("dpkg-deb", "-e", str(package.path), str(control), check=True)
    assert (control / "conffiles").read_text().split() == ["/etc/mailnotify/config.json"]
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert os.access(path, os.X_OK), script
        assert run("sh", "-n", str(path)).returncode == 0, script
    postinst = (control / "postinst").read_text()
    # Made disabled: the configuration must be edited before it starts.
    assert "deb-systemd-helper enable" not in postinst
    assert "dpkg-statoverride --update --add root mailnotify 0640 /etc/mailnotify/config.json" \
        in postinst


def test_copyright_names_each_license(package):
    """The DEP-5 copyright file: Apache-2.0 for the project, BSL-1.0 for the
    Boost code compiled into the binary; the project's LICENSE is the
    standard text."""
    text = (package.root / "usr/share/doc/mailnotify/copyright").read_text()
    paragraphs = [dict(re.findall(r"^(\S+): ?(.*)$", p, re.M)) for p in text.split("\n\n")]
    assert paragraphs[0]["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    licenses = {p["Files"]: p["License"] for p in paragraphs if "Files" in p}
    assert licenses == {"*": "Apache-2.0", "src/platform/compiled/*": "BSL-1.0"}
    assert "/usr/share/common-licenses/Apache-2.0" in text
    license = (REPO / "LICENSE").read_text()
    assert license.split()[:3] == ["Apache", "License", "Version"]
    assert "END OF TERMS AND CONDITIONS" in license and "APPENDIX" in license
    assert "SPDX-License-Identifier: Apache-2.0" in (REPO / "README.md").read_text()


def test_lintian_finds_no_error_or_warning(package):
    checked = run("lintian", str(package.path))
    tags = [line for line in checked.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert tags == [], checked.stdout
    assert checked.returncode == 0, checked.stdout + checked.stderr


# -- the unpacked service -------------------------------------------------------

def test_unpacked_binary_serves_with_the_packaged_config(package, tmp_path):
    """The packaged configuration starts, listens on loopback only, and sends
    through the mail channel on localhost with the account it names."""
    config = package.root / "etc/mailnotify/config.json"
    program = str(package.root / "usr/bin/mailnotify")
    with MailServer(25, auth=("CHANGE-ME@localhost", "CHANGE-ME"), auth_require_tls=False) as sink:
        with Service(args=["-c", str(config), "-p", "18080"], directory=tmp_path,
                     program=program) as svc:
            assert svc.lines()[:3] == [f"read config file: {config} successfully\n",
                                       "init smtp mail done\n",
                                       "listening 127.0.0.1:18080 ...\n"]
            body = (b'{"requestId":"r1","inputs":[{"callbackParameter":"1",'
                    b'"to":"ann@example.org","subject":"Hello","content":"Hi"}]}')
            status, _, reply = svc.post(ROUTE, body)
            assert status == 200
            assert reply == (b'{"resultCode":"0","resultMessage":"","results":{"outputs":'
                             b'[{"callbackParameter":"1","errorCode":"0","errorMessage":""}]}}')
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.2", 18080), timeout=5).close()
    [message] = sink.messages
    assert message.login == "CHANGE-ME@localhost"
    assert message.rcpt_tos == ["ann@example.org"]


def test_man_page_renders_without_warnings(package):
    page = package.root / "usr/share/man/man1/mailnotify.1.gz"
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    warnings = run("man", "--warnings", "-l", str(page), env=env, stdout=subprocess.DEVNULL,
                   capture_output=False, stderr=subprocess.PIPE)
    assert warnings.returncode == 0
    assert warnings.stderr == ""
    text = run("man", "-l", str(page), env=env).stdout
    for heading in ("NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "SIGNALS", "ENVIRONMENT",
                    "FILES", "DIAGNOSTICS"):
        assert re.search(rf"^{heading}$", text, re.M), heading
    assert f"mailnotify {project_version(package.build)}" in text
    # Every option of the usage text, and the lines a user looks for in the log.
    for needle in ("-c file", "-p port", "-help", "/etc/mailnotify/config.json",
                   "listening address ...", "http server fail: reason", "NOTIFY_SOCKET",
                   "init config fail : reason"):
        assert needle in text, needle


# -- the systemd unit -------------------------------------------------------------

@pytest.fixture(scope="module")
def unit_root(package, tmp_path_factory):
    """The unpacked package beside the system's own units, as a root for
    systemd-analyze: the unit's dependencies and its ExecStart resolve there."""
    root = tmp_path_factory.mktemp("unit-root")
    shutil.copytree(package.root, root, dirs_exist_ok=True, symlinks=True)
    shutil.copytree("/lib/systemd/system", root / "lib/systemd/system", dirs_exist_ok=True,
                    symlinks=True)
    return root


def test_unit_verifies(package, unit_root):
    packaged = package.root / "lib/systemd/system/mailnotify.service"
    assert packaged.read_bytes() == (REPO / "deploy/mailnotify.service").read_bytes()
    env = dict(os.environ, MANPATH=str(unit_root / "usr/share/man"))
    checked = run("systemd-analyze", "verify", f"--root={unit_root}", "mailnotify.service",
                  env=env)
    # A unit setting systemd cannot parse is only a warning: none may appear.
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")


def test_unit_stops_later_than_the_drain_ends(package):
    unit = (package.root / "lib/systemd/system/mailnotify.service").read_text()
    settings = dict(re.findall(r"^(\w+)=(.*)$", unit, re.M))
    assert settings["Type"] == "notify"
    assert settings["ExecStart"] == "/usr/bin/mailnotify -c /etc/mailnotify/config.json"
    config = json.loads((package.root / "etc/mailnotify/config.json").read_text())
    drain = config["http"].get("drainSeconds", 30)
    assert int(settings["TimeoutStopSec"].removesuffix("s")) >= drain + 10


def test_security_score_is_the_one_in_the_readme(package):
    scored = run("systemd-analyze", "security", "--offline=yes", "--no-pager",
                 str(package.root / "lib/systemd/system/mailnotify.service"))
    assert scored.returncode == 0, scored.stdout + scored.stderr
    score = re.search(r"Overall exposure level for mailnotify\.service: (\d+\.\d)",
                      scored.stdout).group(1)
    assert float(score) <= 2.0, scored.stdout
    readme = " ".join((REPO / "README.md").read_text().split())
    assert f"rates its exposure {score} " in readme, score
