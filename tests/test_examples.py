"""The deployment examples as written: the Kubernetes objects of examples/keyloom-sync-deployment.yml read
with a YAML reader and checked against the image (Containerfile) and keyloom-sync's options, and the
systemd unit examples/keyloom-sync.service through systemd-analyze's verify and security analyses,
its system call filter and address families against the calls a traced -watch run makes."""
import os
import re
import shutil
import signal
import subprocess

import pytest
import yaml

from conftest import SYNC_BIN
from test_package import build_dir, check, deb, linking, project_version, run, unpacked  # noqa: F401 (fixtures)
from test_sync_service import address, get, wait_for_answer  # noqa: F401 (fixtures)
from test_image import descendant
from etcd_cluster import wait_until
from test_sync_watch import bootstrap, scope, value_of  # noqa: F401 (fixtures)
from watch_run import WatchRun

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DEPLOYMENT = os.path.join(REPO, "examples", "keyloom-sync-deployment.yml")
UNIT = os.path.join(REPO, "examples", "keyloom-sync.service")
CONTAINERFILE = os.path.join(REPO, "Containerfile")
# The most systemd-analyze security may rate the unit's exposure.
MAX_EXPOSURE = 3.0


def sync_options():
    """keyloom-sync's options from its usage text: {name: takes a value}."""
    usage = subprocess.run([SYNC_BIN, "-h"], capture_output=True, text=True, check=True).stderr
    return {name: bool(kind) for name, kind in re.findall(r"^  -([\w-]+)( \S+)?$", usage, re.M)}


def named_options(args):
    """{option: value or True} of a keyloom-sync command line; fails on an option it does not have."""
    options, known, rest = {}, sync_options(), list(args)
    while rest:
        arg = rest.pop(0)
        name = arg.lstrip("-")
        assert arg.startswith("-") and name in known, f"{arg} is not an option of keyloom-sync"
        options[name] = rest.pop(0) if known[name] else True
    return options


def check_pruning_is_bounded(options):
    assert "prune" in options and options["prefix"].endswith("/"), options
    assert int(options["max-deletes"]) > 0, options


def dry_run_of(args, file_text, tmp_path, endpoint):
    """keyloom-sync's command line as a dry run against the test store, without -watch and -metrics and
    with its file's text in a file here; returns the run's exit status."""
    options = named_options(args)
    (tmp_path / "services.yml").write_text(file_text)
    argv = [SYNC_BIN, "-dry-run", "-etcd", endpoint]
    for name, value in options.items():
        if name in ("watch", "metrics"):
            continue
        argv += [f"-{name}"] if value is True else [f"-{name}", str(tmp_path / "services.yml") if name == "file" else value]
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    assert proc.returncode in (0, 1), proc.stderr
    return proc.returncode


# The Deployment.

@pytest.fixture(scope="module")
def objects():
    """{kind: object} of the example, read by a YAML reader."""
    with open(DEPLOYMENT, encoding="utf-8") as f:
        documents = [d for d in yaml.safe_load_all(f) if d]
    kinds = [d["kind"] for d in documents]
    assert sorted(kinds) == sorted(set(kinds)), kinds
    return {d["kind"]: d for d in documents}


def image_user():
    """The USER line of the Containerfile, as (uid, gid)."""
    with open(CONTAINERFILE, encoding="utf-8") as f:
        uid, gid = re.search(r"^USER (\d+):(\d+)$", f.read(), re.M).groups()
    return int(uid), int(gid)


def test_deployment_runs_the_image_of_make_image_as_its_user(objects):
    pod = objects["Deployment"]["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    # The name `make image` prints; the entry point is keyloom-sync, so the Deployment gives args only.
    assert container["image"] == f"localhost/keyloom:{project_version()}"
    assert "command" not in container
    with open(CONTAINERFILE, encoding="utf-8") as f:
        assert re.search(r'^ENTRYPOINT \["keyloom-sync"\]$', f.read(), re.M)
    uid, gid = image_user()
    assert pod["securityContext"]["runAsNonRoot"] is True
    assert (pod["securityContext"]["runAsUser"], pod["securityContext"]["runAsGroup"]) == (uid, gid)
    assert pod["securityContext"]["seccompProfile"] == {"type": "RuntimeDefault"}
    security = container["securityContext"]
    assert security["readOnlyRootFilesystem"] is True and security["allowPrivilegeEscalation"] is False
    assert security["capabilities"] == {"drop": ["ALL"]}


def test_deployment_probes_readiness_at_start_and_liveness_on_the_metrics_port(objects):
    (container,) = objects["Deployment"]["spec"]["template"]["spec"]["containers"]
    options = named_options(container["args"])
    assert "watch" in options
    port = int(options["metrics"].rsplit(":", 1)[1])
    assert [p["containerPort"] for p in container["ports"] if p["name"] == "metrics"] == [port]
    paths = {probe: (container[probe]["httpGet"]["path"], container[probe]["httpGet"]["port"])
             for probe in ("startupProbe", "readinessProbe", "livenessProbe")}
    assert paths == {"startupProbe": ("/readyz", "metrics"), "readinessProbe": ("/readyz", "metrics"),
                     "livenessProbe": ("/healthz", "metrics")}
    # Start-up may take the other replica's apply (-lock-timeout, 30 s by default) and more.
    startup = container["startupProbe"]
    assert startup["periodSeconds"] * startup["failureThreshold"] > 60, startup


def test_deployment_prunes_a_bounded_number_of_keys_from_its_config_map(objects):
    spec = objects["Deployment"]["spec"]
    (container,) = spec["template"]["spec"]["containers"]
    options = named_options(container["args"])
    check_pruning_is_bounded(options)
    # -file is in the ConfigMap's volume, mounted read-only.
    mounts = {m["name"]: m for m in container["volumeMounts"]}
    volumes = {v["name"]: v for v in spec["template"]["spec"]["volumes"]}
    assert mounts.keys() == volumes.keys() and all(m["readOnly"] is True for m in mounts.values())
    (config,) = [n for n, v in volumes.items() if "configMap" in v]
    assert volumes[config]["configMap"]["name"] == objects["ConfigMap"]["metadata"]["name"]
    directory, name = os.path.split(options["file"])
    assert directory == mounts[config]["mountPath"] and name in objects["ConfigMap"]["data"]


def test_deployment_reads_its_client_key_from_a_secret_only_its_group_reads(objects):
    pod = objects["Deployment"]["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    (source,) = container["envFrom"]
    assert source["secretRef"]["name"] == objects["Secret"]["metadata"]["name"]
    variables = objects["Secret"]["stringData"]
    assert variables["ETCDCTL_ENDPOINTS"]
    (tls,) = [v for v in pod["volumes"] if "secret" in v]
    (mount,) = [m for m in container["volumeMounts"] if m["name"] == tls["name"]]
    for name in ("ETCDCTL_CACERT", "ETCDCTL_CERT", "ETCDCTL_KEY"):
        assert os.path.dirname(variables[name]) == mount["mountPath"], name
    # Readable by the pod's group (the user 65532 is not the files' owner), by nobody else.
    assert tls["secret"]["defaultMode"] == 0o440 and pod["securityContext"]["fsGroup"] == image_user()[1]


def test_deployment_keeps_one_replica_through_node_drains(objects):
    deployment, budget = objects["Deployment"], objects["PodDisruptionBudget"]
    assert deployment["spec"]["replicas"] >= 2
    assert budget["apiVersion"] == "policy/v1" and budget["spec"]["minAvailable"] == 1
    labels = deployment["spec"]["template"]["metadata"]["labels"]
    assert budget["spec"]["selector"]["matchLabels"] == deployment["spec"]["selector"]["matchLabels"]
    assert budget["spec"]["selector"]["matchLabels"].items() <= labels.items()


def test_deployment_command_line_and_file_are_accepted(objects, tmp_path, endpoint):
    (container,) = objects["Deployment"]["spec"]["template"]["spec"]["containers"]
    dry_run_of(container["args"], objects["ConfigMap"]["data"]["services.yml"], tmp_path, endpoint)


# The systemd unit.

def unit_settings():
    """[(key, value)] of the unit's lines, in order."""
    with open(UNIT, encoding="utf-8") as f:
        return re.findall(r"^(\w+)=(.*)$", f.read(), re.M)


def unit_values(key):
    return [value for k, value in unit_settings() if k == key]


@pytest.fixture(scope="module")
def analyze():
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is missing (package systemd)")
    return shutil.which("systemd-analyze")


def test_unit_is_rated_safe_by_systemd_analyze_security(analyze):
    proc = run(analyze, "security", "--offline=yes", f"--threshold={int(MAX_EXPOSURE * 10)}", UNIT)
    report = proc.stdout.decode() + proc.stderr.decode()
    level = float(re.search(r"Overall exposure level for keyloom-sync\.service: (\d+\.\d)", report).group(1))
    assert proc.returncode == 0 and level <= MAX_EXPOSURE, report
    # What the rating stands on.
    assert unit_values("CapabilityBoundingSet") == [""] and unit_values("UMask") == ["0077"]
    assert unit_values("RestrictAddressFamilies") == ["AF_UNIX AF_INET AF_INET6"]
    assert unit_values("SystemCallFilter")[0] == "@system-service"
    for key in ("ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups",
                "NoNewPrivileges", "DynamicUser"):
        assert unit_values(key) == ["yes"], key


def test_unit_passes_systemd_analyze_verify(analyze, unpacked, tmp_path):  # noqa: F811
    # verify looks for ExecStart's program and the Documentation= page on this host: the packaged
    # program stands at its own path here, and man finds the packaged page.
    text = open(UNIT, encoding="utf-8").read()
    assert "ExecStart=/usr/bin/keyloom-sync " in text
    unit = tmp_path / "keyloom-sync.service"
    unit.write_text(text.replace("=/usr/bin/keyloom-sync ", f"={unpacked}/usr/bin/keyloom-sync "))
    env = dict(os.environ, MANPATH=str(unpacked / "usr/share/man"))
    proc = run(analyze, "verify", str(unit), env=env)
    assert (proc.returncode, proc.stdout + proc.stderr) == (0, b""), proc.stderr.decode()


def test_unit_hands_client_keys_over_as_credentials():
    credentials = dict(value.split(":", 1) for value in unit_values("LoadCredential"))
    environment = dict(value.split("=", 1) for value in unit_values("Environment"))
    assert {key: environment[key] for key in ("ETCDCTL_CACERT", "ETCDCTL_CERT", "ETCDCTL_KEY")} == {
        "ETCDCTL_CACERT": "%d/etcd-ca.pem", "ETCDCTL_CERT": "%d/etcd-client.pem", "ETCDCTL_KEY": "%d/etcd-client-key.pem"}
    assert set(credentials) == {"etcd-ca.pem", "etcd-client.pem", "etcd-client-key.pem"}


def test_unit_command_line_and_file_are_accepted(tmp_path, endpoint):
    (command,) = unit_values("ExecStart")
    program, *args = command.split()
    assert program == "/usr/bin/keyloom-sync"
    check_pruning_is_bounded(named_options(args))
    with open(os.path.join(REPO, "examples", "services.yml"), encoding="utf-8") as f:
        dry_run_of(args, f.read(), tmp_path, endpoint)


def syscall_groups(analyze):
    """{@group: set of system calls}, groups expanded, as this systemd knows them."""
    groups, current = {}, None
    for line in check(analyze, "syscall-filter").splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())

    def expand(group):
        return set().union(*[expand(m) if m.startswith("@") else {m} for m in groups[group]], set())
    return {group: expand(group) for group in groups}


def test_unit_sandbox_allows_every_call_and_socket_the_watch_makes(analyze, linking, tmp_path, endpoint, store,
                                                                     scope, address):  # noqa: F811
    if linking == "sanitized":
        pytest.skip("the sanitizer runtimes make calls of their own, and LeakSanitizer cannot run under strace")
    if shutil.which("strace") is None:
        pytest.skip("strace is missing (scripts/install-deps installs it)")
    probe = run("strace", "-qq", "-o", "/dev/null", "true")
    if probe.returncode != 0:
        pytest.skip("strace cannot trace here: " + probe.stderr.decode().strip())
    groups = syscall_groups(analyze)
    allowed, denied = set(), set()
    for value in unit_values("SystemCallFilter"):
        names = set().union(*[groups[n] if n.startswith("@") else {n} for n in value.lstrip("~").split()])
        (denied if value.startswith("~") else allowed).update(names)
    families = set(unit_values("RestrictAddressFamilies")[0].split())

    # The trace is written outside the watched file's directory, whose changes would wake the run.
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    trace = tmp_path / "trace"
    watch = WatchRun(shutil.which("strace"), "-f", "-qq", "-o", str(trace), SYNC_BIN, "-watch", "-file", "boot.yml",
                     "-prefix", scope[1], "-prune", "-max-deletes", "5", "-etcd", endpoint, "-metrics", address,
                     cwd=tmp_path / "config")
    try:
        watch.wait_for(" watching ")
        program = descendant(watch.proc.pid, "keyloom-sync")  # signals go to it, not to strace
        wait_for_answer(address, "/readyz", 200, "ready\n")
        assert get(address, "/metrics")[0] == 200
        store.put(scope[1] + "a", "drifted")
        # Traced, each call stops: the heal takes longer than untraced.
        wait_until(lambda: value_of(store, scope[1] + "a") == "1", 60, "the heal")
        os.kill(program, signal.SIGHUP)
        watch.wait_for("reading boot.yml again")
        watch.wait_for(" watching ")
        os.kill(program, signal.SIGTERM)
        assert watch.proc.wait(timeout=30) == 0, watch.stderr()
    finally:
        watch.kill()
    text = trace.read_text()
    calls = set(re.findall(r"^\d+ +([a-z_0-9]+)\(", text, re.M))
    assert calls, text[:2000]
    assert not calls - allowed, f"calls outside SystemCallFilter: {sorted(calls - allowed)}"
    assert not calls & denied, f"calls SystemCallFilter denies: {sorted(calls & denied)}"
    used = set(re.findall(r"^\d+ +socket\((AF_\w+)", text, re.M))
    assert used and used <= families, used
