"""Start-up of the binary: options, configuration loading, listening address."""

import json
import os
import re
import signal
import socket
import subprocess

import pytest

from service import Service, binary

MAIL = {"enable": False, "sender": []}
CONFIG = {"http": {"port": "8080", "token": ""}, "mail": MAIL}
STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def usage() -> str:
    return (f"Usage of {binary()}:\n"
            "  -c string\n"
            "    \tconfig file (default \"conf/default.json\")\n"
            "  -p int\n"
            "    \thttp port\n")


def assert_stamped(svc: Service) -> None:
    for line in svc.log().splitlines():
        assert STAMP.match(line), line


# -- options ----------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["-x"], "flag provided but not defined: -x"),
    (["--verbose", "-c", "a"], "flag provided but not defined: -verbose"),
    (["---c", "a"], "bad flag syntax: ---c"),
    (["-=1"], "bad flag syntax: -=1"),
    (["--=1"], "bad flag syntax: --=1"),
    (["-c"], "flag needs an argument: -c"),
    (["-c", "a", "-p"], "flag needs an argument: -p"),
    (["-p="], 'invalid value "" for flag -p: parse error'),
    (["-p", "80x"], 'invalid value "80x" for flag -p: parse error'),
    (["--p=1__0"], 'invalid value "1__0" for flag -p: parse error'),
    (["-p", 'a"\\\t\u00e9\u00a0'], 'invalid value "a\\"\\\\\\t\u00e9\\u00a0" for flag -p: parse error'),
    (["-p", "9223372036854775808"], 'invalid value "9223372036854775808" for flag -p: value out of range'),
    (["-p", "-0x8000000000000001"], 'invalid value "-0x8000000000000001" for flag -p: value out of range'),
])
def test_option_errors(tmp_path, args, message):
    svc = Service(args=args, directory=tmp_path, ready=False)
    assert svc.wait() == 2
    assert svc.log() == message + "\n" + usage()


@pytest.mark.parametrize("args", [["-h"], ["--h"], ["-help"], ["--help"], ["-help=1"], ["-h="],
                                  ["-c", "x.json", "-h", "-x"]])
def test_help_prints_usage_alone(tmp_path, args):
    svc = Service(args=args, directory=tmp_path, ready=False)
    assert svc.wait() == 2
    assert svc.log() == usage()


def test_usage_names_the_program_as_invoked(tmp_path):
    link = tmp_path / "notifier"
    link.symlink_to(binary())
    run = subprocess.run([str(link), "-h"], capture_output=True, timeout=10)
    assert run.returncode == 2
    assert run.stderr.decode() == usage().replace(binary(), str(link), 1)
    assert run.stdout == b""


# -- configuration failures --------------------------------------------------

def failed_start(tmp_path, args, **kw):
    svc = Service(args=args, directory=tmp_path, ready=False, **kw)
    assert svc.wait() == 1
    assert_stamped(svc)
    return svc.lines()


@pytest.mark.parametrize("args, lines", [
    ([], ["config file not found\n",
          "init config fail : stat conf/default.json: no such file or directory \n"]),
    (["-c", "missing.json"], ["config file not found\n",
                              "init config fail : stat missing.json: no such file or directory \n"]),
    (["-c="], ["use -c to specify configuration file\n", "config file not found\n",
               "init config fail : stat : no such file or directory \n"]),
    (["-c", "."], ["read file . error read .: is a directory \n",
                   "init config fail : read .: is a directory \n"]),
    # Parsing stops at "x", so -c is never seen and the default path is used.
    (["x", "-c", "missing.json"], ["config file not found\n",
                                   "init config fail : stat conf/default.json: no such file or directory \n"]),
])
def test_config_not_loaded(tmp_path, args, lines):
    assert failed_start(tmp_path, args) == lines


def test_unreadable_config(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads a file whatever its mode")
    path = tmp_path / "locked.json"
    path.write_text("{}")
    path.chmod(0)
    assert failed_start(tmp_path, ["-c", "locked.json"]) == [
        "read file locked.json error open locked.json: permission denied \n",
        "init config fail : open locked.json: permission denied \n",
    ]


@pytest.mark.parametrize("text, error", [
    ("", "unexpected end of JSON input"),
    (" \n\t\u3000", "unexpected end of JSON input"),
    ("{", "unexpected end of JSON input"),
    ("{} {}", "invalid character '{' after top-level value"),
    ("{}x", "invalid character 'x' after top-level value"),
    ("\ufeff{}", None),  # a byte-order mark: "looking for beginning of value"
    ('{"http": {"port": 8080}}', "json: cannot unmarshal number into field HttpConfig.port of type string"),
    ('{"mail": {"enable": "true"}}', "json: cannot unmarshal string into field MailConfig.enable of type bool"),
    ('{"mail": {"sender": {}}}', "json: cannot unmarshal object into field MailConfig.sender of type []SenderConfig"),
])
def test_config_does_not_decode(tmp_path, text, error):
    (tmp_path / "c.json").write_text(text)
    lines = failed_start(tmp_path, ["-c", "c.json"])
    assert len(lines) == 2, lines
    if error is None:
        assert lines[0].startswith("parse config file: c.json fail: invalid character ")
        assert lines[0].endswith("looking for beginning of value\n")
        error = lines[0][len("parse config file: c.json fail: "):-1]
    assert lines == [f"parse config file: c.json fail: {error}\n", f"init config fail : {error} \n"]


@pytest.mark.parametrize("config", [{"mail": MAIL}, {"http": None, "mail": MAIL}, None])
def test_config_without_http_section(tmp_path, config):
    (tmp_path / "c.json").write_text("null" if config is None else json.dumps(config))
    # -p names a port, but the configuration is still incomplete.
    lines = failed_start(tmp_path, ["-c", "c.json", "-p", "8080"])
    assert lines[0] == "read config file: c.json successfully\n"
    assert lines[-1] == "init http server fail: configuration has no http section\n"
    assert not any(line.startswith("listening") for line in lines)


def test_address_in_use(tmp_path):
    with socket.socket(socket.AF_INET6) as holder:
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        # Earlier tests may leave closed connections of port 8080 waiting.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("::", 8080))
        holder.listen()
        svc = Service(CONFIG, directory=tmp_path, ready=False)
        assert svc.wait() == 1
    lines = svc.lines()
    assert lines[-2] == "listening :8080 ...\n"
    assert lines[-1].startswith("http server fail: ")
    assert "address already in use" in lines[-1]
    assert_stamped(svc)


@pytest.mark.parametrize("configured, args, address, reason", [
    ("8080", ["-p", "70000"], ":70000", "invalid port"),
    ("65536", [], ":65536", "invalid port"),
    ("nosuch", [], ":nosuch", "unknown port"),
])
def test_port_that_cannot_be_opened(tmp_path, configured, args, address, reason):
    svc = Service({"http": {"port": configured}}, args=args, directory=tmp_path, ready=False)
    assert svc.wait() == 1
    lines = svc.lines()
    assert lines[-2] == f"listening {address} ...\n"
    assert lines[-1].startswith(f"http server fail: listen tcp {address}: ")
    assert reason in lines[-1]


# -- listening address -------------------------------------------------------

@pytest.mark.parametrize("configured, args, address, port", [
    ("8080", [], ":8080", 8080),
    ("8080", ["-p", "9090"], ":9090", 9090),
    ("8080", ["--p=0"], ":8080", 8080),
    ("8080", ["-p", "-5"], ":8080", 8080),
    ("9999", ["-p", "0x1F90"], ":8080", 8080),
    ("9999", ["-p", "0o17_620"], ":8080", 8080),
    ("9999", ["-p", "1", "-p", "8081"], ":8081", 8081),
    ("http", [], ":http", 80),
])
def test_listening_address(tmp_path, configured, args, address, port):
    config = {"http": {"port": configured}, "mail": MAIL}
    with Service(config, args=args, directory=tmp_path) as svc:
        assert svc.port == port
        assert f"listening {address} ...\n" in svc.lines()
        assert svc.listening_ports() == [port]


def test_empty_port_lets_the_system_choose(tmp_path):
    with Service({"http": {"port": ""}, "mail": MAIL}, directory=tmp_path) as svc:
        assert "listening : ...\n" in svc.lines()
        assert svc.port not in (0, 8080)
        status, _, _ = svc.post("/notification/mail/send", b"{}")
        assert status == 200


def test_start_lines_in_order(tmp_path):
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "default.json").write_text(
        "\u00a0\f" + json.dumps(CONFIG) + "\v\u3000")
    with Service(directory=tmp_path) as svc:
        assert svc.lines() == ["read config file: conf/default.json successfully\n",
                               "init smtp mail fail,please check config file!\n",
                               "listening :8080 ...\n"]
        assert_stamped(svc)


def test_config_path_taken_from_next_argument(tmp_path):
    # "-c -p 9090": the path is "-p"; "9090" is no option and ends parsing.
    (tmp_path / "-p").write_text(json.dumps(CONFIG))
    with Service(args=["-c", "-p", "9090"], directory=tmp_path) as svc:
        assert svc.port == 8080
        assert svc.lines()[0] == "read config file: -p successfully\n"


def test_signal_ends_with_its_default_effect(tmp_path):
    svc = Service(CONFIG, directory=tmp_path)
    os.kill(svc.pid, signal.SIGTERM)
    assert svc.wait() == -signal.SIGTERM
    svc.stop()
