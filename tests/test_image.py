"""The OCI image of `make image` (Containerfile, scripts/build-image): built from the package of the
build under test, what it holds, and keyloom-sync -watch -metrics run from it against the test's etcd.

Containers run as buildah runs them with chroot isolation (no cgroups or namespaces of their own,
the host's network): that works where a container runtime cannot start containers, and runs
exactly what the image holds. An image built from a package of the same content is reused."""
import glob
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import SYNC_BIN
from test_package import build_dir, check, linking, project_version, run  # noqa: F401 (fixtures)
from test_sync_service import address, get, wait_for_answer, wait_for_sample  # noqa: F401 (fixtures)
from test_sync_watch import bootstrap, scope, value_of, wait_for_value  # noqa: F401 (fixtures)
from watch_run import WatchRun

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD_IMAGE = os.path.join(REPO, "scripts", "build-image")
# The most the image may hold, uncompressed, as podman counts it.
MAX_IMAGE_BYTES = 150_000_000


@pytest.fixture(scope="module")
def image(build_dir, linking, tmp_path_factory):  # noqa: F811
    """The image's reference, built (or reused) from the package of the build under test."""
    if linking != "shared":
        pytest.skip(f"the image ships the shared build; this one is {linking}")
    for tool in ("buildah", "podman"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/install-deps installs it)")
    probe = run("buildah", "from", "--pull=false", "scratch")
    if probe.returncode != 0:
        pytest.skip("buildah cannot make a working container here: " + probe.stderr.decode().strip())
    check("buildah", "rm", probe.stdout.decode().strip())
    out = tmp_path_factory.mktemp("image-deb")
    check("cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", str(out))
    (deb,) = glob.glob(str(out / "*.deb"))
    proc = subprocess.run([BUILD_IMAGE, "--reuse", deb], capture_output=True, timeout=1800)
    assert proc.returncode == 0, proc.stderr.decode()
    reference = proc.stdout.decode().splitlines()[-1]
    assert reference == f"localhost/keyloom:{project_version()}"
    return reference


@pytest.fixture
def container(image):
    """Makes working containers of the image (the name of each); removes them after the test."""
    made = []

    def make():
        made.append(check("buildah", "from", "--pull=false", image).strip())
        return made[-1]
    yield make
    for name in made:
        run("buildah", "rm", name)


def in_container(name, *argv, volumes=()):
    """buildah run's command line for argv in the container, each (host, inside) pair mounted read-only."""
    mounts = [arg for host, inside in volumes for arg in ("-v", f"{host}:{inside}:ro")]
    return [shutil.which("buildah"), "run", "--isolation", "chroot", "--network", "host", *mounts, name, "--", *argv]


def descendant(pid, command):
    """The pid of the process running `command` among pid's descendants."""
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children", encoding="ascii") as f:
            children += [int(child) for child in f.read().split()]
    for child in children:
        with open(f"/proc/{child}/comm", encoding="utf-8") as f:
            if f.read().strip() == command:
                return child
    for child in children:
        found = descendant(child, command)
        if found:
            return found
    return None


def inspect(image, template):
    return check("podman", "image", "inspect", "--format", template, image).strip()


def test_image_holds_the_package_as_a_non_root_user_and_is_small(image, container):
    name = container()
    version = subprocess.run([SYNC_BIN, "-version"], capture_output=True, check=True).stdout.decode()
    assert check(*in_container(name, "keyloom-sync", "-version")) == version
    assert check(*in_container(name, "id", "-u")).strip() == "65532"
    assert inspect(image, "{{json .Config.Entrypoint}}") == '["keyloom-sync"]'
    labels = {key: inspect(image, f'{{{{index .Labels "org.opencontainers.image.{key}"}}}}')
              for key in ("version", "licenses", "source", "revision")}
    assert labels["version"] == project_version() and labels["licenses"] == "Apache-2.0"
    assert labels["source"] and re.fullmatch(r"[0-9a-f]{40}|unknown", labels["revision"]), labels
    size = int(inspect(image, "{{.Size}}"))
    assert size <= MAX_IMAGE_BYTES, f"the image holds {size} bytes"
    # The package through apt, with its Depends and nothing it only recommends; no package lists kept.
    listing = check(*in_container(name, "dpkg-query", "-W", "-f=${Package} ${Status}\n"))
    installed = {line.split()[0] for line in listing.splitlines() if line.endswith(" installed")}
    assert "keyloom" in installed and "ca-certificates" not in installed
    assert check(*in_container(name, "sh", "-c", "ls /var/lib/apt/lists | grep -v -x -e lock -e partial || true")) == ""


def test_watch_from_the_image_heals_serves_its_checks_and_stops_on_sigterm(container, tmp_path, endpoint, store,
                                                                          scope, address):  # noqa: F811
    config = tmp_path / "config"
    config.mkdir()
    (config / "services.yml").write_text(bootstrap(scope, {"a": "1", "b": "2"}))
    owned = scope[1]
    store.put(owned + "stale", "x")
    name = container()
    argv = in_container(name, "keyloom-sync", "-watch", "-file", "/etc/keyloom/services.yml", "-prefix", owned,
                        "-prune", "-max-deletes", "5", "-etcd", endpoint, "-metrics", address,
                        volumes=[(config, "/etc/keyloom")])
    watch = WatchRun(argv[0], *argv[1:])
    try:
        watch.wait_for(" watching ")
        wait_for_answer(address, "/readyz", 200, "ready\n")
        assert value_of(store, owned + "a") == "1" and value_of(store, owned + "stale") is None
        store.put(owned + "b", "drifted")
        wait_for_value(store, owned + "b", "2")
        wait_for_sample(address, 'keyloom_sync_heals_total{kind="change"}', lambda n: n and n >= 1)
        assert get(address, "/healthz") == (200, "ok\n")
        # SIGTERM to the program, as a container runtime sends it to the container's first process
        # (buildah run itself would kill it); buildah run ends with the program's status.
        os.kill(descendant(watch.proc.pid, "keyloom-sync"), signal.SIGTERM)
        assert watch.proc.wait(timeout=30) == 0, watch.stderr()
        assert watch.all_lines()[-1].endswith("stopped by SIGTERM"), watch.lines
    finally:
        watch.kill()


# The image's source label never carries the user-info part of the URL it comes from (a CI clone's
# origin often holds a token there); other URLs are kept as they are.
@pytest.mark.parametrize("given, label", [
    ("https://ci-token:s3cr3t@git.example.com/team/keyloom.git", "https://git.example.com/team/keyloom.git"),
    ("https://user@git.example.com/keyloom", "https://git.example.com/keyloom"),
    ("https://git.example.com/keyloom", "https://git.example.com/keyloom"),
    ("/srv/git/keyloom.git", "/srv/git/keyloom.git"),
    ("git@git.example.com:team/keyloom.git", "git@git.example.com:team/keyloom.git"),
])
def test_the_source_label_leaves_out_user_info(given, label):
    r = subprocess.run([BUILD_IMAGE, "--source"], capture_output=True, env={**os.environ, "IMAGE_SOURCE": given})
    assert (r.returncode, r.stdout.decode()) == (0, label + "\n"), r.stderr

