#!/usr/bin/env python3
"""The README's first command on a fresh Debian 12 machine: a minbase root with git,
ca-certificates and python3 and nothing else, the checkout copied in, then

  scripts/install-deps --run-only   (with the network: it installs what is missing)
  scripts/run --no-follow           (without any network but loopback: everything it needs is
                                     installed, so it builds and starts all on its own ports)
  the curl commands it prints, then scripts/run stop

A build or a start that needs a package --run-only does not install fails here, and so does a
command of the printed list that does not answer.
"""

import json
import re
import shlex
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import debian_root  # noqa: E402

SRC = "/src/cost"


class FreshMachineTest(unittest.TestCase):
    def setUp(self):
        self.started = time.monotonic()
        try:
            self.root = debian_root.Chroot(netns=True)
        except debian_root.MachineLacks as e:
            self.fail(f"this machine cannot make a fresh Debian 12 root: {e}")
        self.addCleanup(self.root.close)
        self.root.copy_tree(debian_root.ROOT, SRC)

    def step(self, what, script, **kw):
        begun = time.monotonic()
        r = self.root.run(script, cwd=SRC, **kw)
        print(f"fresh-machine: {what}: {time.monotonic() - begun:.0f} s", flush=True)
        self.assertEqual(r.returncode, 0, f"{what} failed ({r.returncode}):\n{r.stdout[-6000:]}")
        return r.stdout

    def test_run_builds_and_serves_on_a_fresh_debian_12(self):
        with debian_root.locked("apt"):
            installed = self.step("scripts/install-deps --run-only",
                                  "scripts/install-deps --run-only && apt-get autoclean -qq")
        print(f"fresh-machine: {installed.count('Setting up ')} packages installed", flush=True)

        out = self.step("scripts/run --no-follow", "scripts/run --no-follow", network=False)
        self.assertIn("The cost service is up", out)
        self.assertIn("Stop it all with: scripts/run stop", out)

        # Every command the run offers to paste answers 200 with JSON.
        tries = re.findall(r"^  (curl -s '[^']+')$", out, re.M)
        self.assertGreaterEqual(len(tries), 5, f"no list of commands to try:\n{out}")
        answers = {}
        for command in tries:
            body = self.step(command, f"{command} -f", network=False)
            answers[shlex.split(command)[-1]] = json.loads(body)
        fleet = next(v for k, v in answers.items() if "/cost/fleet?limit=3" in k)
        # The 30 days back-filled before the run returned: every simulated vehicle is there.
        self.assertEqual(fleet["vehicle_count"], 300, fleet)
        self.assertEqual(len(fleet["top_cost_vins"]), 3, fleet)
        readiness = next(v for k, v in answers.items() if k.endswith("/readiness"))
        self.assertEqual(readiness["status"], "OK")

        stopped = self.step("scripts/run stop", "scripts/run stop", network=False)
        for what in ("cost", "fleet-sim", rf"the ClickHouse server in {SRC}/\.local/run/clickhouse"):
            self.assertRegex(stopped, rf"(?m)^run: stopped {what} \(pid \d+\)$")
        self.assertEqual(self.root.processes(), [], "scripts/run stop left processes running")
        print(f"fresh-machine: whole test {time.monotonic() - self.started:.0f} s", flush=True)


if __name__ == "__main__":
    unittest.main()
