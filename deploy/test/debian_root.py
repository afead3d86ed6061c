"""Fresh Debian 12 machines for the deployment tests: a minimal root made by mmdebstrap, kept
as a tarball under .local/debian between runs, unpacked into a folder of its own for each
test and entered with chroot.

What is cached, and why each is safe to keep:
  - the minbase root (bookworm-minbase-*.tar): what mmdebstrap makes from the same command
    line, remade when it is a week old, so that an upgrade to the archive's packages stays
    small;
  - apt's downloaded packages (apt-archives/): a package of the same name and version is the
    same file; `apt-get autoclean` drops the versions the archive no longer has;
  - apt's package lists (apt-lists/): `apt-get update` fetches only what changed since.
Nothing installed is kept: every test installs into a root just unpacked.

A machine that cannot make or enter such a root (no mmdebstrap, not root, no bind mounts,
no network namespaces) raises MachineLacks with what failed: the tests fail on it, they do
not pass for having checked nothing.
"""

import contextlib
import fcntl
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CACHE = Path(os.environ.get("COST_DEBIAN_CACHE", ROOT / ".local" / "debian"))
SUITE = "bookworm"
# The machine a developer starts from: the README's two commands need only these beyond
# minbase.
INCLUDE = ("git", "ca-certificates", "python3")
MAX_AGE_SECONDS = 7 * 24 * 3600
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class MachineLacks(Exception):
    """This machine cannot make or enter a Debian root: a kernel feature, a privilege or a
    tool is missing. The message says which."""


def _run(argv, what, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    try:
        r = subprocess.run(argv, **kw)
    except FileNotFoundError as e:
        raise MachineLacks(f"{what}: {argv[0]} is not installed (scripts/install-deps)") from e
    if r.returncode != 0:
        raise MachineLacks(f"{what}: {' '.join(map(str, argv))} failed ({r.returncode}): "
                           f"{(r.stderr or r.stdout or '').strip()[-2000:]}")
    return r


@contextlib.contextmanager
def locked(name):
    """Holds an exclusive lock on CACHE/name.lock: runs that share a cached file take turns."""
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / f"{name}.lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def require_root():
    if os.geteuid() != 0:
        raise MachineLacks("a Debian root is made and entered as root (mmdebstrap, chroot, bind "
                           "mounts); this test runs as uid %d" % os.geteuid())


def base_tarball():
    """The cached minbase root, made first when it is missing or a week old."""
    require_root()
    args = ["--variant=minbase", f"--include={','.join(INCLUDE)}", SUITE]
    key = hashlib.sha256(" ".join(args).encode()).hexdigest()[:12]
    tarball = CACHE / f"{SUITE}-minbase-{key}.tar"
    with locked("base"):
        fresh = tarball.exists() and time.time() - tarball.stat().st_mtime < MAX_AGE_SECONDS
        if not fresh:
            for old in CACHE.glob(f"{SUITE}-minbase-*.tar*"):
                old.unlink()
            partial = tarball.with_suffix(".tar.partial")
            # mmdebstrap picks the format from the name; the partial name is passed as a tar
            # through --format.
            _run(["mmdebstrap", "--quiet", "--format=tar", *args, str(partial)],
                 "making a Debian 12 minbase root", timeout=1200)
            partial.rename(tarball)
    return tarball


def apt_cache(name):
    """The folder that keeps apt's downloaded packages (apt-archives) or its package lists
    (apt-lists) between runs."""
    path = CACHE / name
    (path / "partial").mkdir(parents=True, exist_ok=True)
    return path


def _mounts_under(path):
    """Mount points at or below `path`, deepest first (from this process's mount table)."""
    prefix = str(path).rstrip("/") + "/"
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point.startswith(prefix) or point == str(path):
                found.append(point)
    return sorted(set(found), key=len, reverse=True)


def _processes_rooted_in(path):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/root") == str(path):
                pids.append(int(entry))
        except OSError:
            continue
    return pids


class Chroot:
    """A fresh Debian 12 root in a temporary folder (a tmpfs): the cached minbase root unpacked, an
    /etc/hosts as an installed machine has, /proc, /sys, /dev and /dev/pts of this machine
    bound in, and apt's package cache and lists bound to the shared ones (use them under
    locked("apt")). With a network namespace
    (netns=True) commands may run without any network but their own loopback.

    close() ends whatever still runs inside, unmounts everything and removes the folder."""

    def __init__(self, netns=False):
        require_root()
        tarball = base_tarball()
        scratch = Path(os.environ.get("COST_SCRATCH_DIR", "/var/tmp"))
        self.path = Path(tempfile.mkdtemp(prefix="cost-debian-", dir=scratch)).resolve()
        self.netns = None
        try:
            # In memory: about 2 GB once the build is done, which a disk takes half a minute to
            # delete again and memory frees at the unmount.
            _run(["mount", "-t", "tmpfs", "-o", "size=8g,mode=0755", "cost-debian", str(self.path)],
                 "a tmpfs for the root")
            _run(["tar", "-C", str(self.path), "-xf", str(tarball)], "unpacking the minbase root")
            (self.path / "etc" / "hosts").write_text("127.0.0.1 localhost\n::1 localhost\n")
            for d in ("proc", "sys", "dev", "dev/pts"):
                _run(["mount", "--bind", f"/{d}", str(self.path / d)],
                     f"binding /{d} into the root (bind mounts)")
            for cache, inside in (("apt-archives", "var/cache/apt/archives"),
                                  ("apt-lists", "var/lib/apt/lists")):
                _run(["mount", "--bind", str(apt_cache(cache)), str(self.path / inside)],
                     f"binding apt's {cache} into the root")
            if netns:
                name = f"cost-debian-{os.getpid()}-{self.path.name[-8:]}"
                _run(["ip", "netns", "add", name], "a network namespace (ip netns add)")
                self.netns = name
                _run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"],
                     "loopback in the network namespace")
        except BaseException:
            self.close()
            raise

    def copy_tree(self, source, dest):
        """Copies the files of the git checkout `source` that a commit would hold (tracked
        and new files, not ignored ones: no build trees, no .local) to `dest` in the root."""
        target = self.path / dest.lstrip("/")
        target.mkdir(parents=True, exist_ok=True)
        files = _run(["git", "-C", str(source), "ls-files", "-z", "-co", "--exclude-standard"],
                     "listing the checkout's files").stdout
        present = "\0".join(f for f in files.split("\0") if f and os.path.lexists(Path(source) / f))
        _run(["tar", "-C", str(source), "--null", "-T", "-", "-cf", str(self.path / "src.tar")],
             "packing the checkout", input=present)
        _run(["tar", "-C", str(target), "-xf", str(self.path / "src.tar")], "unpacking the checkout")
        (self.path / "src.tar").unlink()

    def run(self, script, *, network=True, timeout=1800, env=None, cwd="/"):
        """Runs the bash `script` inside the root with a login's plain environment (PATH,
        HOME, LANG and `env`; CMAKE_BUILD_PARALLEL_LEVEL passed on when set, so that a build
        inside keeps to the jobs this machine allows); network=False runs it in the root's own
        network namespace. Returns the CompletedProcess (stdout and stderr together)."""
        variables = {"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8", "TERM": "dumb"}
        if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
            variables["CMAKE_BUILD_PARALLEL_LEVEL"] = os.environ["CMAKE_BUILD_PARALLEL_LEVEL"]
        variables.update(env or {})
        argv = ["chroot", str(self.path), "/usr/bin/env", "-i",
                *[f"{k}={v}" for k, v in variables.items()],
                "/bin/bash", "-c", f"cd {cwd} && {script}"]
        if not network:
            if self.netns is None:
                raise ValueError("this root was made without a network namespace")
            argv = ["ip", "netns", "exec", self.netns, *argv]
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def processes(self):
        """Pids of the processes whose root is this one (started inside and still running)."""
        return _processes_rooted_in(self.path)

    def close(self):
        for pid in self.processes():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.1)
        for point in _mounts_under(self.path):
            if subprocess.run(["umount", point], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", point], capture_output=True)
        if self.netns:
            subprocess.run(["ip", "netns", "delete", self.netns], capture_output=True)
            self.netns = None
        left = _mounts_under(self.path)
        if left:
            # Never remove a folder that still has this machine's /dev or /proc bound in.
            raise RuntimeError(f"{self.path}: still mounted: {left}; not removed")
        subprocess.run(["rm", "-rf", "--one-file-system", str(self.path)], check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
