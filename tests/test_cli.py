"""The command line: help, option errors, option syntax, the run sequence and the failure report."""
import os
import stat

import pytest

from conftest import BIN, USAGE, store_contents

# An address where nothing listens: every request to it fails at its deadline.
DEAD = "127.0.0.1:1"


@pytest.mark.parametrize("args", [
    ["-h"], ["-help"], ["--help"], ["-help=x"], ["--h"],
    ["-etcd", "x", "-import", "-h"],   # after other valid options
    ["-h", "-x"],                      # help ends parsing at once
])
def test_help_writes_only_the_usage_text(keyloom, args):
    r = keyloom(*args)
    assert r.status == 0
    assert r.stdout == b""
    assert r.err == USAGE.format(prog=os.path.abspath(BIN))


def test_usage_names_the_program_as_invoked(keyloom):
    r = keyloom("-h", prog="./some/dir/kl")
    assert r.err == USAGE.format(prog="./some/dir/kl")


@pytest.mark.parametrize("args, message", [
    (["-x"], "flag provided but not defined: -x"),
    (["--x=1"], "flag provided but not defined: -x"),
    (["-H"], "flag provided but not defined: -H"),
    (["-Import"], "flag provided but not defined: -Import"),
    (["-import", "-x", "-h"], "flag provided but not defined: -x"),
    (["---x"], "bad flag syntax: ---x"),
    (["-=x"], "bad flag syntax: -=x"),
    (["--=x"], "bad flag syntax: --=x"),
    (["-import=yes"], 'invalid boolean value "yes" for -import: parse error'),
    (["-import="], 'invalid boolean value "" for -import: parse error'),
    (["--normalize=\x01\t\"é\u00ad"], 'invalid boolean value "\\x01\\t\\"é\\u00ad" for -normalize: parse error'),
    (["-timeout", "5"], 'invalid value "5" for flag -timeout: parse error'),
    (["-timeout", "5", "s"], 'invalid value "5" for flag -timeout: parse error'),
    (["-timeout", "1d"], 'invalid value "1d" for flag -timeout: parse error'),
    (["-timeout="], 'invalid value "" for flag -timeout: parse error'),
    (["-timeout", "9223372036854775808ns"], 'invalid value "9223372036854775808ns" for flag -timeout: parse error'),
    (["-timeout"], "flag needs an argument: -timeout"),
    (["-etcd", "x", "-file"], "flag needs an argument: -file"),
])
def test_option_errors_write_message_and_usage(keyloom, tmp_path, args, message):
    r = keyloom(*args, cwd=tmp_path)
    assert r.status == 2
    assert r.stdout == b""
    assert r.err == message + "\n" + USAGE.format(prog=os.path.abspath(BIN))
    assert list(tmp_path.iterdir()) == []  # nothing was touched


def test_invalid_utf8_in_an_option_value_is_quoted_bytewise(keyloom):
    r = keyloom(b"-import=\xff\xe2\x82")
    assert r.status == 2
    assert r.err.splitlines()[0] == 'invalid boolean value "\\xff\\xe2\\x82" for -import: parse error'


def created(tmp_path):
    return sorted(p.name for p in tmp_path.iterdir())


# Each case runs an export against the test store: which file it creates shows how the options were read.
@pytest.mark.parametrize("args, files", [
    (["-import"], ["file.yml"]),
    (["--import"], ["file.yml"]),
    (["-import=true", "-file", "a.yml"], ["a.yml"]),
    (["-import=1", "--file=b.yml"], ["b.yml"]),
    (["-import", "false", "-file", "other.yml"], ["file.yml"]),     # false ends parsing
    (["-file", "a.yml", "-file", "b.yml", "-import"], ["b.yml"]),    # last value wins
    (["-file", "-import", "-import"], ["-import"]),                  # a value option takes the next argument
    (["-import", "-file=x=y"], ["x=y"]),
    (["-import", "-normalize", "false", "-file", "c.yml"], ["file.yml"]),
    (["-import", "-", "-file", "c.yml"], ["file.yml"]),              # a lone dash ends parsing
    (["-import", "--", "-file", "c.yml"], ["file.yml"]),
    (["-file", "c.yml", "leftover", "-import"], []),                 # provisioning: no file is created
    (["-import=F", "-file", "c.yml"], []),
])
def test_option_syntax(keyloom, tmp_path, endpoint, args, files):
    r = keyloom("-etcd", endpoint, *args, cwd=tmp_path)
    assert created(tmp_path) == files
    if files:
        assert r.status == 0, r.err


@pytest.mark.parametrize("value, ok", [
    ("1m30s", True), ("+1s", True), ("1.5h", True), ("2h45m", True), ("300ms", True),
    ("0", False), ("-1s", False), ("0s", False),
])
def test_timeout_is_each_requests_deadline(keyloom, tmp_path, endpoint, value, ok):
    r = keyloom("-etcd", endpoint, "-import", "-file", "out.yml", "-timeout", value, cwd=tmp_path)
    if ok:
        assert r.status == 0, r.err
    else:
        assert r.status == 2
        assert r.panic_lines() == ["panic: context deadline exceeded\n"]


def test_unreachable_store_fails_the_export_at_the_deadline(keyloom, tmp_path):
    out = tmp_path / "out.yml"
    out.write_text("old content\n")
    r = keyloom("-etcd", DEAD, "-import", "-file", str(out), "-timeout", "400ms")
    assert r.status == 2
    assert r.stdout == b""
    assert r.panic_lines() == ["panic: context deadline exceeded\n"]
    assert r.seconds >= 0.4
    assert out.read_bytes() == b"old content\n"  # a failed export leaves the file as it was


def test_each_failed_attempt_logs_one_json_line(keyloom, tmp_path):
    import json
    r = keyloom("-etcd", DEAD, "-import", "-file", "out.yml", "-timeout", "200ms", cwd=tmp_path)
    logged = [json.loads(l) for l in r.err.splitlines() if l.startswith("{")]
    logged = [entry for entry in logged if entry["msg"] == "retrying of unary invoker failed"]
    assert len(logged) == 1
    entry = logged[0]
    assert list(entry) == ["level", "ts", "caller", "msg", "target", "attempt", "error"]
    assert entry["level"] == "warn"
    assert entry["msg"] == "retrying of unary invoker failed"
    assert entry["attempt"] == 0
    assert DEAD in entry["target"]
    assert "context deadline exceeded" in entry["error"]


@pytest.mark.parametrize("etcd", [
    "-file",            # the case of `-etcd -file`: an endpoint that cannot be parsed
    "", "a=b", "a,,b", "unix:///nonexistent.sock",
])
def test_endpoints_that_never_answer_fail_at_the_first_request(keyloom, tmp_path, etcd):
    r = keyloom("-etcd", etcd, "-import", "-timeout", "200ms", cwd=tmp_path)
    assert r.status == 2
    assert r.panic_lines() == ["panic: context deadline exceeded\n"]
    assert created(tmp_path) == ["file.yml"]


@pytest.mark.parametrize("etcd", [
    "{ep}", "http://{ep}", "localhost:{port}", "127.0.0.1:1,{ep}", "a=b,,{ep}", "{ep},{ep}",
])
def test_endpoint_forms_reach_the_store(keyloom, tmp_path, endpoint, etcd):
    target = etcd.format(ep=endpoint, port=endpoint.rsplit(":", 1)[1])
    r = keyloom("-etcd", target, "-import", "-timeout", "3s", cwd=tmp_path)
    assert r.status == 0, r.err


def test_export_to_a_directory_fails_before_any_request(keyloom, tmp_path):
    r = keyloom("-etcd", DEAD, "-import", "-file", str(tmp_path), "-timeout", "10s")
    assert r.status == 2
    assert r.err == f"panic: open {tmp_path}: is a directory\n"
    assert r.seconds < 5  # no request was waited for


@pytest.mark.parametrize("file, reason", [
    ("", "no such file or directory"),
    ("missing/dir/out.yml", "no such file or directory"),
])
def test_export_file_that_cannot_be_created(keyloom, tmp_path, file, reason):
    r = keyloom("-etcd", DEAD, "-import", "-file", file, "-timeout", "10s", cwd=tmp_path)
    assert r.status == 2
    assert r.err == f"panic: open {file}: {reason}\n"


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0, 0o666), (0o077, 0o600)])
def test_export_file_mode_follows_the_umask(keyloom, tmp_path, endpoint, umask, mode):
    keyloom("-etcd", endpoint, "-import", "-file", "out.yml", cwd=tmp_path, preexec_fn=lambda: os.umask(umask))
    assert stat.S_IMODE((tmp_path / "out.yml").stat().st_mode) == mode


# etcdctl's endpoint variable is used when -etcd is not on the command line; -etcd wins, also when
# it names the default endpoint.
@pytest.mark.parametrize("args, variable, reaches", [
    pytest.param([], "{ep}", True, id="variable"),
    pytest.param([], "{dead},{ep}", True, id="variable-list"),
    pytest.param(["-etcd", "{dead}"], "{ep}", False, id="command-line-wins"),
    pytest.param(["-etcd", "{ep}"], "{dead}", True, id="command-line-wins-over-a-dead-variable"),
])
def test_etcdctl_endpoints_variable(keyloom, tmp_path, monkeypatch, endpoint, clean_store, args, variable, reaches):
    def fill(text):
        return text.format(ep=endpoint, dead=DEAD)
    monkeypatch.setenv("ETCDCTL_ENDPOINTS", fill(variable))
    (tmp_path / "boot.yml").write_text("a: 1\n")
    r = keyloom(*[fill(a) for a in args], "-file", "boot.yml", "-timeout", "1s", cwd=tmp_path)
    if reaches:
        assert (r.status, r.err) == (0, "")
        assert store_contents(clean_store) == {"/a": "1"}
    else:
        assert r.status == 2
        assert r.panic_lines() == ["panic: context deadline exceeded\n"]
        assert store_contents(clean_store) == {}
