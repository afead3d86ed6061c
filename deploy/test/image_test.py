#!/usr/bin/env python3
"""deploy/Dockerfile built and run for real, with buildah and no daemon or registry: the
cached minimal Debian 12 root is imported as the local debian:12 image, the image is built
with `buildah bud --isolation chroot`, and its binary is started from the built image with
`buildah run --isolation chroot` on the host's network against a throwaway ClickHouse.

Checked: what the image says of itself (user, labels, health check, entry point), that its
files hold no compiler or build package, and that the service it starts runs as the
unprivileged user, answers /liveness and a report over the samples of its own collection,
passes the image's HEALTHCHECK command run inside the image, and stops on SIGTERM.

buildah keeps its own storage under .local/image/ (the imported base and nothing else
between runs).
"""

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import debian_root  # noqa: E402

ROOT = debian_root.ROOT
sys.path.insert(0, str(ROOT / "pkg" / "testutil"))
from ports import free_port  # noqa: E402  ports leased outside the ephemeral range
STORE = Path(os.environ.get("COST_IMAGE_STORE", ROOT / ".local" / "image"))
BASE = "docker.io/library/debian:12"
UID = 10001
# What a compiler or a build package leaves in an image's files.
COMPILER_PATHS = ("usr/bin/gcc", "usr/bin/g++", "usr/bin/cc", "usr/bin/c++", "usr/bin/cpp",
                  "usr/bin/x86_64-linux-gnu-gcc-12", "usr/bin/clang", "usr/bin/cmake",
                  "usr/bin/ninja", "usr/bin/make", "usr/include/boost", "usr/include/absl")
BUILD_PACKAGES = re.compile(r"^(gcc(-\d+)?|g\+\+(-\d+)?|cpp(-\d+)?|clang.*|build-essential|cmake|"
                            r"ninja-build|make|binutils.*|.*-dev)$")


def project_version():
    m = re.search(r"^project\(cost VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    return m.group(1)


def source_revision():
    r = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short=12", "HEAD"],
                       capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else "unknown"


def get(port, path, timeout=5):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def buildah(*args, check=True, timeout=1800, **kw):
    argv = ["buildah", "--root", str(STORE / "storage"), "--runroot", str(STORE / "run"),
            "--storage-driver", "overlay", *args]
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    except FileNotFoundError as e:
        raise debian_root.MachineLacks("buildah is not installed (scripts/install-deps)") from e
    if check and r.returncode != 0:
        raise AssertionError(f"buildah {' '.join(args[:3])} failed ({r.returncode}):\n"
                             f"{(r.stdout + r.stderr)[-6000:]}")
    return r


def import_base():
    """The cached minbase root as the local debian:12, imported again when the root is new."""
    tarball = debian_root.base_tarball()
    stamp = STORE / "base.stamp"
    want = f"{tarball.name} {tarball.stat().st_mtime_ns}"
    have = stamp.read_text() if stamp.exists() else ""
    if have == want and buildah("inspect", "--type", "image", BASE, check=False).returncode == 0:
        return
    buildah("rmi", "--force", BASE, check=False)
    ctr = buildah("from", "scratch").stdout.strip()
    try:
        buildah("add", "--quiet", ctr, str(tarball), "/")
        buildah("commit", "--quiet", ctr, BASE)
    finally:
        buildah("rm", ctr, check=False)
    stamp.write_text(want)


class ClickHouse:
    """scripts/clickhouse-throwaway on this machine, with the fleet's signal table."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="cost-image-ch-")
        r = subprocess.run([str(ROOT / "scripts" / "clickhouse-throwaway"), "start", self.dir, "UTC"],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"no throwaway ClickHouse: {r.stdout}{r.stderr}")
        self.port = int(re.search(r"tcp_port=(\d+)", r.stdout).group(1))

    def client(self, *args, stdin=None):
        return subprocess.run(["clickhouse-client", "--port", str(self.port), *args], input=stdin,
                              check=True, capture_output=True, text=True, timeout=120).stdout

    def close(self):
        subprocess.run([str(ROOT / "scripts" / "clickhouse-throwaway"), "stop", self.dir],
                       capture_output=True, timeout=120)
        subprocess.run(["rm", "-rf", self.dir])


class ImageTest(unittest.TestCase):
    VEHICLES = 7

    @classmethod
    def setUpClass(cls):
        cls.tag = f"localhost/cost:{project_version()}"
        cls.started = time.monotonic()
        try:
            debian_root.require_root()
            STORE.mkdir(parents=True, exist_ok=True)
            cls.lock = contextlib.ExitStack()
            cls.lock.enter_context(debian_root.locked("image"))
            import_base()
        except debian_root.MachineLacks as e:
            raise AssertionError(f"this machine cannot build images: {e}") from e
        args = ["bud", "--isolation", "chroot", "--format", "docker", "--pull=never",
                "-f", "deploy/Dockerfile", "-t", cls.tag,
                "--build-arg", f"COST_REVISION={source_revision()}",
                "-v", f"{debian_root.apt_cache('apt-archives')}:/var/cache/apt/archives"]
        if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
            args += ["--build-arg", f"CMAKE_BUILD_PARALLEL_LEVEL={os.environ['CMAKE_BUILD_PARALLEL_LEVEL']}"]
        begun = time.monotonic()
        with debian_root.locked("apt"):
            buildah(*args, ".", cwd=str(ROOT))
        print(f"image: built in {time.monotonic() - begun:.0f} s", flush=True)
        info = json.loads(buildah("inspect", "--type", "image", cls.tag).stdout)
        cls.config = info["Docker"]["config"]
        cls.ctr = buildah("from", "--pull-never", cls.tag).stdout.strip()
        cls.files = Path(buildah("mount", cls.ctr).stdout.strip())

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "ctr", None):
            buildah("umount", cls.ctr, check=False)
            buildah("rm", cls.ctr, check=False)
        # Only the imported base stays: the built image and the build stage's layers go.
        buildah("rmi", "--force", cls.tag, check=False)
        buildah("rmi", "--prune", check=False)
        cls.lock.close()
        print(f"image: whole test {time.monotonic() - cls.started:.0f} s", flush=True)

    def test_the_image_says_who_runs_it_and_what_it_is(self):
        self.assertEqual(self.config.get("User"), f"{UID}:{UID}")
        labels = self.config.get("Labels") or {}
        self.assertEqual(labels.get("org.opencontainers.image.version"), project_version())
        self.assertEqual(labels.get("org.opencontainers.image.revision"), source_revision())
        self.assertEqual(self.config.get("Entrypoint"), ["/usr/local/bin/cost"])
        health = (self.config.get("Healthcheck") or {}).get("Test") or []
        self.assertTrue(any("/liveness" in part for part in health), health)
        passwd = (self.files / "etc" / "passwd").read_text()
        self.assertRegex(passwd, rf"(?m)^cost:x:{UID}:{UID}:")

    def test_the_runtime_stage_holds_no_compiler(self):
        present = [p for p in COMPILER_PATHS if os.path.lexists(self.files / p)]
        present += [str(p.relative_to(self.files)) for p in (self.files / "usr/lib/gcc").glob("*/*/cc1*")]
        self.assertEqual(present, [])
        status = (self.files / "var/lib/dpkg/status").read_text()
        installed = re.findall(r"^Package: (\S+)\n(?:.+\n)*?Status: install ok installed", status, re.M)
        self.assertTrue(installed, "no installed packages in the image's dpkg status")
        self.assertIn("tzdata", installed)
        self.assertEqual([p for p in installed if BUILD_PACKAGES.match(p)], [])

    def test_the_image_runs_the_service(self):
        store = ClickHouse()
        self.addCleanup(store.close)
        store.client("-q", "CREATE DATABASE fleet")
        store.client("--database", "fleet", "--allow_experimental_low_cardinality_type=1",
                     "--multiquery", stdin=(ROOT / "tools/fleet-sim/vehicle_signal.sql").read_text())
        # Inside the latest 15-minute window that has ended, which the collector prices at start.
        store.client("--database", "fleet", "-q",
                     "INSERT INTO vehicle_signal (VIN, timestamp) SELECT concat('IMAGEVIN', "
                     f"toString(number % {self.VEHICLES})), "
                     "toDateTime(intDiv(toUInt32(now()), 900) * 900 - 60) FROM system.numbers LIMIT 700")

        ctr = buildah("from", "--pull-never", self.tag).stdout.strip()
        self.addCleanup(buildah, "rm", ctr, check=False)
        api, health = free_port(), free_port()
        env = {"PORT": api, "HEALTHCHECK_PORT": health, "CLICKHOUSE_HOST": "127.0.0.1",
               "CLICKHOUSE_PORT": store.port, "REMOTE_CLICKHOUSE_HOST": "127.0.0.1",
               "REMOTE_CLICKHOUSE_PORT": store.port, "REMOTE_CLICKHOUSE_DB": "fleet"}
        for k, v in env.items():
            buildah("config", "--env", f"{k}={v}", ctr)
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)
        proc = subprocess.Popen(
            ["buildah", "--root", str(STORE / "storage"), "--runroot", str(STORE / "run"),
             "--storage-driver", "overlay", "run", "--isolation", "chroot", "--network", "host",
             ctr, "--", *self.config["Entrypoint"]],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def output():
            log.seek(0)
            return log.read().decode(errors="replace")

        def stop():
            if proc.poll() is None:
                for pid in service_pids():
                    os.kill(pid, signal.SIGKILL)
                proc.kill()
                proc.wait()
        self.addCleanup(stop)

        def service_pids():
            return [p for p in _descendants(proc.pid) if _exe(p).endswith("/usr/local/bin/cost")]

        deadline = time.monotonic() + 60
        status = None
        while time.monotonic() < deadline and proc.poll() is None:
            with contextlib.suppress(OSError):
                status, body = get(health, "/liveness")
                if status == 200:
                    break
            time.sleep(0.2)
        self.assertEqual(status, 200, f"/liveness never answered 200; the service's output:\n{output()}")
        self.assertEqual(json.loads(body)["status"], "OK")

        # The process the image started runs as the image's user, not as root.
        pids = service_pids()
        self.assertEqual(len(pids), 1, pids)
        uids = re.search(r"^Uid:\s+(\d+)\s+(\d+)", Path(f"/proc/{pids[0]}/status").read_text(), re.M)
        self.assertEqual((int(uids.group(1)), int(uids.group(2))), (UID, UID))

        # Its first collection priced every vehicle of the fleet, and a report shows them.
        report = {}
        while time.monotonic() < deadline and report.get("vehicle_count") != self.VEHICLES:
            status, body = get(api, "/cost/fleet?limit=10")
            report = json.loads(body) if status == 200 else {}
            time.sleep(0.5)
        self.assertEqual(report.get("vehicle_count"), self.VEHICLES, f"{report}\n{output()}")
        self.assertEqual(sorted(v["vin"] for v in report["top_cost_vins"]),
                         sorted(f"IMAGEVIN{i}" for i in range(self.VEHICLES)))

        # The image's own HEALTHCHECK command, run inside the image, passes.
        test = self.config["Healthcheck"]["Test"]
        self.assertEqual(test[0], "CMD")
        check = buildah("run", "--isolation", "chroot", "--network", "host", ctr, "--", *test[1:],
                        check=False, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        os.kill(pids[0], signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 1, output())
        self.assertNotIn('"level":"fatal"', output())


def _exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def _descendants(pid):
    """Every process below `pid`: the container's processes live in mount namespaces of
    their own, so neither their root nor their executable names the image's files."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                stat = Path(f"/proc/{entry}/stat").read_text()
                children.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


if __name__ == "__main__":
    unittest.main()
