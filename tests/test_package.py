"""Shipping: the Debian package and `cmake --install` of the build that holds the binary under test,
how that binary is linked and hardened, the manual page, and the option defaults the documentation
gives."""
import glob
import gzip
import os
import re
import shutil
import subprocess

import pytest

from conftest import BIN, SYNC_BIN, USAGE, run_keyloom

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
MAN_SOURCE = os.path.join(REPO, "keyloom.1")
SYNC_MAN_SOURCE = os.path.join(REPO, "keyloom-sync.1")
PROGRAMS = ["keyloom", "keyloom-sync"]
LICENSE = os.path.join(REPO, "LICENSE")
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


def cache_flag(build_dir, name):
    """True when the build directory's CMakeCache.txt sets the option name on."""
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        value = re.search(rf"^{name}:\w+=(.*)$", f.read(), re.M)
    return bool(value) and value.group(1).upper() in ("ON", "1", "TRUE", "YES", "Y")


@pytest.fixture(scope="module")
def linking(build_dir):
    """How the build links keyloom: "sanitized" (shared, unhardened), "static" or "shared"."""
    if cache_flag(build_dir, "KEYLOOM_SANITIZE") or cache_flag(build_dir, "KEYLOOM_FUZZ"):
        return "sanitized"
    return "static" if cache_flag(build_dir, "KEYLOOM_STATIC") else "shared"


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


def project_version():
    """The version CMakeLists.txt's project() declares."""
    with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(keyloom VERSION ([0-9.]+)", f.read(), re.M).group(1)


@pytest.mark.parametrize("args", [["-version"], ["--version"], ["-version", "-watch", "-file", "x.yml"]])
def test_sync_version_names_the_project_version_and_the_commit(args):
    r = run_keyloom(*args, prog="keyloom-sync", binary=SYNC_BIN)
    assert (r.status, r.err) == (0, "")
    line = re.fullmatch(r"keyloom-sync (\S+)(?: \(commit ([0-9a-f]{12})(-modified)?\))?\n", r.stdout.decode())
    assert line, r.stdout
    assert line.group(1) == project_version()
    if os.path.isdir(os.path.join(REPO, ".git")) and shutil.which("git"):
        # Built from this checkout: the commit is one of its own.
        assert line.group(2), r.stdout
        assert run("git", "-C", REPO, "cat-file", "-e", line.group(2) + "^{commit}").returncode == 0, line.group(2)


def test_sync_version_on_a_full_standard_output_fails():
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([SYNC_BIN, "-version"], stdout=full, stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode == 2
    assert proc.stderr.decode().startswith("panic: write standard output: "), proc.stderr


def test_version_is_in_the_package_the_manual_pages_and_the_sync_usage():
    assert re.search(r"^  -version\n    \tPrint keyloom-sync's version and exit\n", sync_usage(), re.M)
    for page in (MAN_SOURCE, SYNC_MAN_SOURCE):
        with open(page, encoding="utf-8") as f:
            assert re.search(rf'^\.TH \S+ 1 "[^"]*" "keyloom {re.escape(project_version())}"', f.read(), re.M), page
    # keyloom's own options stay as they are.
    r = run_keyloom("-version", prog="keyloom")
    assert (r.status, r.stdout) == (2, b"")
    assert r.err == "flag provided but not defined: -version\n" + USAGE.format(prog="keyloom")


def test_package_control_fields(deb):
    assert field(deb, "Package") == "keyloom"
    assert field(deb, "Section") == "utils"
    assert field(deb, "Architecture") == check("dpkg", "--print-architecture").strip()
    # The upstream version and a Debian revision: the package is not a "native" one.
    assert re.fullmatch(r"\d+(\.\d+)+-\d+", field(deb, "Version"))
    assert field(deb, "Version").rsplit("-", 1)[0] == project_version()
    assert re.fullmatch(r".+ <[^ >]+@[^ >]+>", field(deb, "Maintainer"))
    description = field(deb, "Description").splitlines()
    assert "etcd" in description[0] and len(description) > 1


def test_package_depends_on_exactly_the_shared_libraries_it_needs(deb, unpacked, linking):
    depends = field(deb, "Depends")
    assert depends, "the package declares no Depends"
    names = {re.match(r"\s*([a-z0-9.+-]+)", part).group(1) for part in depends.split(",")}
    assert "libc6" in names
    # Every package declared holds a library one of the binaries needs (keyloom-sync's metrics
    # server and service notifications are its own), and no needed library is missing.
    assert names == set().union(*(shared_library_packages(str(unpacked / "usr/bin" / p)) for p in PROGRAMS))
    if linking == "static":
        assert names == {"libc6"}
    else:
        # The system's libraries are used, not copies linked into the binary, so that their
        # security updates reach keyloom.
        for library in ["libgrpc++", "libprotobuf", "libssl", "libyaml", "libutf8proc", "libstdc++"]:
            assert any(name.startswith(library) for name in names), (library, depends)
        # keyloom never watches: only keyloom-sync needs the metrics server and libsystemd.
        for library in ["libprometheus-cpp-pull", "libcivetweb", "libsystemd"]:
            assert any(name.startswith(library) for name in names), (library, depends)
            assert not any(name.startswith(library)
                           for name in shared_library_packages(str(unpacked / "usr/bin/keyloom"))), library
    # Every declared version is met here, on the Debian release the package is built for.
    for name, version in re.findall(r"([a-z0-9.+-]+) \(>= ([^)]+)\)", depends):
        installed = check("dpkg-query", "-W", "-f=${Version}", name).strip()
        assert run("dpkg", "--compare-versions", installed, "ge", version).returncode == 0, (name, installed)


def test_package_installs_only_under_usr(deb, unpacked):
    listing = check("dpkg-deb", "-c", deb).splitlines()
    paths = [line.split()[-1] for line in listing]
    assert all(p.startswith("./usr/") or p == "./" for p in paths), paths
    for program in PROGRAMS:
        assert os.access(unpacked / "usr/bin" / program, os.X_OK), program


def sync_usage():
    """keyloom-sync's usage text, as the built program prints it."""
    r = run_keyloom("-h", prog="keyloom-sync", binary=SYNC_BIN)
    assert r.status == 0
    return r.err


def test_packaged_binary_prints_the_usage(unpacked):
    r = run_keyloom("-h", prog="keyloom", binary=unpacked / "usr/bin/keyloom")
    assert (r.status, r.stdout, r.err) == (0, b"", USAGE.format(prog="keyloom"))
    r = run_keyloom("-h", prog="keyloom-sync", binary=unpacked / "usr/bin/keyloom-sync")
    assert (r.status, r.stdout, r.err) == (0, b"", sync_usage())


@pytest.mark.parametrize("program, source, title, name_line", [
    ("keyloom", MAN_SOURCE, "KEYLOOM(1)", "keyloom - provision etcd v3 keys"),
    ("keyloom-sync", SYNC_MAN_SOURCE, "KEYLOOM-SYNC(1)", "keyloom-sync - show what a bootstrap file would change"),
])
def test_packaged_man_page_is_the_repository_page_and_renders_cleanly(unpacked, program, source, title, name_line):
    with gzip.open(unpacked / f"usr/share/man/man1/{program}.1.gz") as f:
        page = f.read()
    with open(source, "rb") as f:
        assert page == f.read()
    text = render(page)
    assert text.startswith(title)
    assert name_line in " ".join(text.split())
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
    proc = run("man", "--warnings", "-l", str(unpacked / "usr/share/man/man1/keyloom-sync.1.gz"), env=env)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode()
    for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "DIAGNOSTICS", "EXAMPLES"]:
        assert re.search(rf"^{section}$", proc.stdout.decode(), re.M), section


def test_cmake_install_puts_binary_and_man_page_under_the_prefix(build_dir, tmp_path):
    prefix = tmp_path / "prefix"
    check("cmake", "--install", build_dir, "--prefix", str(prefix))
    binary = prefix / "bin/keyloom"
    r = run_keyloom("-h", prog="keyloom", binary=binary)
    assert (r.status, r.err) == (0, USAGE.format(prog="keyloom"))
    r = run_keyloom("-h", prog="keyloom-sync", binary=prefix / "bin/keyloom-sync")
    assert (r.status, r.err) == (0, sync_usage())
    for page, source in (("keyloom.1", MAN_SOURCE), ("keyloom-sync.1", SYNC_MAN_SOURCE)):
        with open(prefix / "share/man/man1" / page, "rb") as installed, open(source, "rb") as source_file:
            assert installed.read() == source_file.read()
    with open(prefix / "share/doc/keyloom/LICENSE", "rb") as installed, open(LICENSE, "rb") as source:
        assert installed.read() == source.read()


def test_lintian_reports_no_error_or_warning(deb, unpacked, linking):
    if linking != "shared":
        reason = {"static": "links its libraries in (embedded-library)", "sanitized": "is instrumented"}[linking]
        pytest.skip(f"the {linking} build {reason}; the shared build is the one shipped")
    assert shutil.which("lintian"), "lintian is missing: scripts/install-deps installs it"
    proc = run("lintian", "--fail-on", "error,warning", deb)
    report = proc.stdout.decode() + proc.stderr.decode()
    assert proc.returncode == 0 and not re.search(r"^[EW]: ", report, re.M), report
    # The only tag the package sets aside is the one cmake/lintian-overrides gives its reason for.
    overrides = (unpacked / "usr/share/lintian/overrides/keyloom").read_text(encoding="utf-8")
    assert re.findall(r"^[^#\s].*", overrides, re.M) == ["keyloom binary: initial-upload-closes-no-bugs"]


def deb822_paragraphs(text):
    """[{field: value}] of a Debian control-style file; continuation lines keep their newlines."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields = {}
        for name, value in re.findall(r"^([\w-]+):[ \t]*(.*(?:\n[ \t].*)*)", block, re.M):
            fields[name] = value
        paragraphs.append(fields)
    return paragraphs


def test_package_copyright_is_machine_readable_apache_2(unpacked):
    doc = unpacked / "usr/share/doc/keyloom"
    header, *paragraphs = deb822_paragraphs((doc / "copyright").read_text(encoding="utf-8"))
    assert header["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    assert header["Upstream-Name"] == "keyloom"
    files = [p for p in paragraphs if p.get("Files") == "*"]
    assert len(files) == 1 and re.match(r"\d{4}(-\d{4})? \S", files[0]["Copyright"])
    assert files[0]["License"].splitlines()[0] == "Apache-2.0"
    texts = [p["License"] for p in paragraphs if p.get("License", "").startswith("Apache-2.0\n")]
    assert len(texts) == 1 and '"/usr/share/common-licenses/Apache-2.0"' in " ".join(texts[0].split())
    # The repository's LICENSE is that text; the package does not carry a second copy of it.
    with open(LICENSE, "rb") as ours, open("/usr/share/common-licenses/Apache-2.0", "rb") as debian:
        assert ours.read() == debian.read()
    assert not (doc / "LICENSE").exists()


def test_package_changelog_has_an_entry_for_the_package_version(deb, unpacked, tmp_path):
    raw = (unpacked / "usr/share/doc/keyloom/changelog.Debian.gz").read_bytes()
    # gzip -9n: maximum compression (XFL 2), neither a file name (FLG bit 3) nor a time stamp.
    assert raw[:3] == b"\x1f\x8b\x08" and not raw[3] & 0x08 and raw[4:8] == bytes(4) and raw[8] == 2
    changelog = tmp_path / "changelog"
    changelog.write_bytes(gzip.decompress(raw))
    proc = run("dpkg-parsechangelog", "-l", str(changelog))
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode()
    fields = dict(re.findall(r"^([\w-]+): (.*)$", proc.stdout.decode(), re.M))
    assert fields["Source"] == "keyloom"
    assert fields["Version"] == field(deb, "Version")
    assert fields["Maintainer"] == field(deb, "Maintainer")
    assert fields["Distribution"] == "unstable"


@pytest.mark.parametrize("program", PROGRAMS)
def test_packaged_binary_is_position_independent_and_hardened(unpacked, linking, program):
    if linking == "sanitized":
        pytest.skip("the sanitizer build goes without Debian's hardening flags")
    binary = str(unpacked / "usr/bin" / program)
    # The static form is linked at a fixed address on purpose; everything else applies to it too.
    kind = "EXEC (Executable file)" if linking == "static" else "DYN (Position-Independent Executable file)"
    assert re.search(rf"^\s*Type:\s+{re.escape(kind)}$", check("readelf", "--file-header", binary), re.M)
    dynamic = check("readelf", "--dynamic", binary)
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic), dynamic
    assert re.search(r"\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic), dynamic
    assert (linking == "static") != bool(re.search(r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", dynamic)), dynamic
    assert re.search(r"^\s*GNU_RELRO\s", check("readelf", "--program-headers", binary), re.M)
    imported = set(re.findall(r"\bUND (\w+)", check("readelf", "--dyn-syms", "--wide", binary)))
    # -fstack-protector-strong calls __stack_chk_fail; _FORTIFY_SOURCE the checking __*_chk functions.
    assert "__stack_chk_fail" in imported
    assert imported & {"__memcpy_chk", "__memmove_chk", "__memset_chk", "__snprintf_chk", "__fprintf_chk",
                       "__read_chk", "__strlen_chk"}, sorted(imported)


def test_static_build_needs_libc_alone(build_dir, linking):
    """keyloom linked as `make static` links it (the keyloom_static target of the same build)."""
    if linking == "sanitized":
        pytest.skip("the sanitizer runtimes need shared libraries: no static form is built")
    if linking == "static":
        binary = BIN
    else:
        check("cmake", "--build", build_dir, "--target", "keyloom_static")
        binary = os.path.join(build_dir, "keyloom-static")
    assert shared_library_packages(binary) == {"libc6"}
    r = run_keyloom("-h", prog="keyloom", binary=binary)
    assert (r.status, r.stdout, r.err) == (0, b"", USAGE.format(prog="keyloom"))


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
    """{name: (kind word, default cell)} from the option table of keyloom's guide, docs/keyloom.md."""
    with open(os.path.join(REPO, "docs", "keyloom.md"), encoding="utf-8") as f:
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
    # The usage block the guide shows is the program's own, line for line.
    assert "\n".join(USAGE.splitlines()[1:]) in readme
