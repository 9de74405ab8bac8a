"""Shipping: the Debian package and `cmake --install` of the build that holds the binary under test,
the manual page, and the option defaults the documentation gives."""
import glob
import gzip
import os
import re
import shutil
import subprocess

import pytest

from conftest import BIN, USAGE, run_keyloom

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
MAN_SOURCE = os.path.join(REPO, "keyloom.1")
BUILD_DIR = os.path.dirname(os.path.abspath(BIN))


def run(*argv, **kwargs):
    return subprocess.run(list(argv), capture_output=True, timeout=300, **kwargs)


def check(*argv, **kwargs):
    proc = run(*argv, **kwargs)
    assert proc.returncode == 0, f"{argv} failed:\n{proc.stdout.decode()}\n{proc.stderr.decode()}"
    return proc.stdout.decode()


@pytest.fixture(scope="module")
def build_dir():
    if not os.path.isfile(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        pytest.skip(f"{BIN} is not in a CMake build directory with packaging configured")
    return BUILD_DIR


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory):
    """The .deb that cpack makes of the build directory, written outside it."""
    out = tmp_path_factory.mktemp("deb")
    check("cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", str(out))
    debs = glob.glob(str(out / "*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    """The package's files extracted into an empty root, as dpkg would install them."""
    root = tmp_path_factory.mktemp("root")
    check("dpkg-deb", "-x", deb, str(root))
    return root


def field(deb, name):
    return check("dpkg-deb", "-f", deb, name).strip()


def render(page, width=80):
    """The manual page as man shows it on a UTF-8 terminal, without highlighting."""
    proc = run("groff", "-man", "-Tutf8", "-P-cbou", f"-rLL={width}n", "-ww", input=page)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode()
    return proc.stdout.decode()


def usage_options():
    """{name: (kind word or "", description, default as printed or None)} from the usage text."""
    lines = USAGE.splitlines()[1:]
    options = {}
    for head, body in zip(lines[0::2], lines[1::2]):
        name, _, kind = head.strip().lstrip("-").partition(" ")
        description, _, clause = body.strip().partition(" (default ")
        options[name] = (kind, description, clause[:-1] if clause else None)
    return options


def shared_library_packages(binary):
    """The Debian packages holding the shared libraries that binary names as NEEDED."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", check("readelf", "-d", binary))
    assert needed, "the binary links no shared library at all"
    ldd = check("ldd", binary)
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M))
    # The dynamic loader is listed by its path alone.
    resolved.update((os.path.basename(p), p) for p in re.findall(r"^\s*(/\S+) \(0x", ldd, re.M))
    # dpkg knows each file under the directory its package names, /lib or /usr/lib: ask for both,
    # all in one query (dpkg -S reads its whole database each time).
    candidates = {}
    for soname in needed:
        path = os.path.realpath(resolved[soname])
        candidates[soname] = {path, path.replace("/usr/lib/", "/lib/", 1), path.replace("/lib/", "/usr/lib/", 1)}
    query = run("dpkg", "-S", *sorted(set().union(*candidates.values())))
    owner = {}
    for line in query.stdout.decode().splitlines():
        packages, _, path = line.partition(": ")
        owner[path] = {p.split(":")[0] for p in packages.split(", ")}
    found = {}
    for soname, paths in candidates.items():
        found[soname] = set().union(*(owner.get(p, set()) for p in paths))
        assert found[soname], f"no package holds {soname}"
    return set().union(*found.values())


def test_package_control_fields(deb):
    assert field(deb, "Package") == "keyloom"
    assert field(deb, "Section") == "utils"
    assert field(deb, "Architecture") == check("dpkg", "--print-architecture").strip()
    assert re.fullmatch(r"\d+(\.\d+)+", field(deb, "Version"))
    assert re.fullmatch(r".+ <[^ >]+@[^ >]+>", field(deb, "Maintainer"))
    description = field(deb, "Description").splitlines()
    assert "etcd" in description[0] and len(description) > 1


def test_package_depends_on_exactly_the_shared_libraries_it_needs(deb, unpacked):
    depends = field(deb, "Depends")
    assert depends, "the package declares no Depends"
    names = {re.match(r"\s*([a-z0-9.+-]+)", part).group(1) for part in depends.split(",")}
    assert "libc6" in names
    # Static third-party libraries must not leak into Depends, and no needed library may be missing.
    assert names == shared_library_packages(str(unpacked / "usr/bin/keyloom"))
    # Every declared version is met here, on the Debian release the package is built for.
    for name, version in re.findall(r"([a-z0-9.+-]+) \(>= ([^)]+)\)", depends):
        installed = check("dpkg-query", "-W", "-f=${Version}", name).strip()
        assert run("dpkg", "--compare-versions", installed, "ge", version).returncode == 0, (name, installed)


def test_package_installs_only_under_usr(deb, unpacked):
    listing = check("dpkg-deb", "-c", deb).splitlines()
    paths = [line.split()[-1] for line in listing]
    assert all(p.startswith("./usr/") or p == "./" for p in paths), paths
    assert os.access(unpacked / "usr/bin/keyloom", os.X_OK)


def test_packaged_binary_prints_the_usage(unpacked):
    r = run_keyloom("-h", prog="keyloom", binary=unpacked / "usr/bin/keyloom")
    assert (r.status, r.stdout, r.err) == (0, b"", USAGE.format(prog="keyloom"))


def test_packaged_man_page_is_the_repository_page_and_renders_cleanly(unpacked):
    with gzip.open(unpacked / "usr/share/man/man1/keyloom.1.gz") as f:
        page = f.read()
    with open(MAN_SOURCE, "rb") as f:
        assert page == f.read()
    text = render(page)
    assert text.startswith("KEYLOOM(1)")
    assert "keyloom - provision etcd v3 keys" in text
    assert max(len(line) for line in text.splitlines()) <= 80


def test_man_renders_through_man_without_warnings(unpacked):
    if shutil.which("man") is None:
        pytest.skip("man-db is not installed")
    env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8")
    proc = run("man", "--warnings", "-l", str(unpacked / "usr/share/man/man1/keyloom.1.gz"), env=env)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode()
    for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "BOOTSTRAP FILE", "EXPORT FILE",
                    "EXIT STATUS", "DIAGNOSTICS", "EXAMPLES"]:
        assert re.search(rf"^{section}$", proc.stdout.decode(), re.M), section


def test_cmake_install_puts_binary_and_man_page_under_the_prefix(build_dir, tmp_path):
    prefix = tmp_path / "prefix"
    check("cmake", "--install", build_dir, "--prefix", str(prefix))
    binary = prefix / "bin/keyloom"
    r = run_keyloom("-h", prog="keyloom", binary=binary)
    assert (r.status, r.err) == (0, USAGE.format(prog="keyloom"))
    with open(prefix / "share/man/man1/keyloom.1", "rb") as installed, open(MAN_SOURCE, "rb") as source:
        assert installed.read() == source.read()


def man_option_entries():
    """{name: (kind word, description text)} from the OPTIONS section of the rendered page."""
    with open(MAN_SOURCE, "rb") as f:
        text = render(f.read(), width=200)
    section = re.search(r"^OPTIONS\n(.*?)^\S", text, re.M | re.S).group(1)
    entries = {}
    for head, body in re.findall(r"^ {7}-(\w+(?: \w+)?)\n((?: {14}.*\n)+)", section, re.M):
        name, _, kind = head.partition(" ")
        entries[name] = (kind, " ".join(body.split()))
    return entries


def readme_option_rows():
    """{name: (kind word, default cell)} from the option table of the README."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    rows = re.findall(r"^\| `-(\w+)(?: (\w+))?` \| `([^`]*)` \|", readme, re.M)
    return readme, {name: (kind, default) for name, kind, default in rows}


def test_man_page_gives_each_option_with_the_usage_default():
    entries = man_option_entries()
    options = usage_options()
    assert entries.keys() == options.keys()
    for name, (kind, description, default) in options.items():
        man_kind, body = entries[name]
        assert man_kind == kind, name
        assert body.startswith(description), name
        if default is None:
            assert "(default" not in body, name
        else:
            assert f"(default {default})" in body, name
            assert body.count("(default") == 1, name


def test_readme_gives_each_option_with_the_usage_default():
    readme, rows = readme_option_rows()
    options = usage_options()
    assert rows.keys() == options.keys()
    for name, (kind, _, default) in options.items():
        # A boolean's usage line shows no default when it is false.
        assert rows[name] == (kind, default if default is not None else "false"), name
    # The usage block the README shows is the program's own, line for line.
    assert "\n".join(USAGE.splitlines()[1:]) in readme
