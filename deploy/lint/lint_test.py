#!/usr/bin/env python3
"""The deployment checks catch the faults they are there for: each case copies the real
files, breaks one thing the way a hand edit would, and expects the check to name it.

Usage: lint_test.py --binary BUILD/bin/cost [unittest arguments]
"""

import argparse
import json
import re
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import lint

BINARY = None


def copy_tree(src, dst):
    shutil.copytree(src, dst, dirs_exist_ok=True)
    return Path(dst)


def edit(path, old, new, count=1):
    text = Path(path).read_text()
    if old not in text:
        raise AssertionError(f"{old!r} not in {path}: the case no longer fits the file")
    Path(path).write_text(text.replace(old, new, count))


class Mutations(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="cost-lint-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def assertFound(self, problems, pattern, case):
        self.assertTrue(any(re.search(pattern, p) for p in problems),
                        f"{case}: expected a problem matching {pattern!r}, got {problems}")


class KubernetesTest(Mutations):
    # (case, file, text to replace, replacement, problem expected)
    CASES = [
        ("misspelt probe field", "api-deployment.yaml", "readinessProbe:", "readinesProbe:",
         r"readinesProbe: unknown field"),
        ("replicas as text", "api-deployment.yaml", "replicas: 3", 'replicas: "3"',
         r"replicas must be integer"),
        ("probe without a port", "api-deployment.yaml",
         "path: /readiness\n              port: health", "path: /readiness", r"must have required property port"),
        ("selector that misses the pods", "api-deployment.yaml",
         "    matchLabels:\n      app.kubernetes.io/name: cost\n      app.kubernetes.io/component: api",
         "    matchLabels:\n      app.kubernetes.io/name: cost\n      app.kubernetes.io/component: web",
         r"selector .* does not match the pod labels"),
        ("Service over every pod", "service.yaml", "    app.kubernetes.io/component: api\n", "",
         r"selects the collector's pod"),
        ("second collector", "api-deployment.yaml",
         "- name: COLLECTOR_ENABLED\n              value: \"false\"",
         "- name: COLLECTOR_ENABLED\n              value: \"true\"", r"2 Deployments run the collector"),
        ("collector switch the service refuses", "api-deployment.yaml",
         "- name: COLLECTOR_ENABLED\n              value: \"false\"",
         "- name: COLLECTOR_ENABLED\n              value: \"FALSE\"",
         r"COLLECTOR_ENABLED='FALSE' stops the service's start-up"),
        ("collector rolled", "collector-deployment.yaml", "type: Recreate", "type: RollingUpdate",
         r"strategy is not Recreate"),
        ("two collector replicas", "collector-deployment.yaml", "replicas: 1", "replicas: 2",
         r"has 2 replicas, expected 1"),
        ("password file off the mount", "settings.env",
         "CLICKHOUSE_PASS_FILE=/run/secrets/cost/clickhouse-password",
         "CLICKHOUSE_PASS_FILE=/run/secrets/clickhouse-password",
         r"CLICKHOUSE_PASS_FILE=/run/secrets/clickhouse-password is no file of a ConfigMap or Secret"),
        ("a password in the environment", "api-deployment.yaml",
         '- name: COLLECTOR_ENABLED\n              value: "false"',
         '- name: COLLECTOR_ENABLED\n              value: "false"\n'
         '            - name: REMOTE_CLICKHOUSE_PASS\n              value: "x"',
         r"REMOTE_CLICKHOUSE_PASS in the environment"),
        ("secrets readable by everyone", "collector-deployment.yaml", "defaultMode: 0440",
         "defaultMode: 0444", r"the Secret cost-secrets-[a-z0-9]+ is mounted readable by everyone"),
        ("a secret file nobody explains", "kustomization.yaml", "      - secrets/api-tokens",
         "      - secrets/api-tokens\n      - secrets/extra-token",
         r"secrets/extra-token: secrets/README.md does not say what it holds"),
        ("the API's key off its Secret", "components/https/tls-patch.yaml",
         "value: /run/secrets/cost-tls/tls.key", "value: /run/secrets/cost-tls/tls.pem",
         r"TLS_KEY_FILE=/run/secrets/cost-tls/tls.pem is no file"),
        ("setting misspelt", "settings.env", "CLICKHOUSE_HOST=", "CLICKHOUSE_HOTS=",
         r"CLICKHOUSE_HOTS is not a setting"),
        ("password in the ConfigMap", "settings.env", "LOG_LEVEL=info",
         "LOG_LEVEL=info\nCLICKHOUSE_PASS=x", r"CLICKHOUSE_PASS belongs in the Secret"),
        ("setting line without a value", "settings.env", "LOG_LEVEL=info", "LOG_LEVEL info",
         r"settings.env:\d+: not KEY=VALUE"),
        ("setting given twice", "settings.env", "LOG_LEVEL=info", "LOG_LEVEL=info\nLOG_LEVEL=debug",
         r"LOG_LEVEL given twice"),
        ("no namespace", "kustomization.yaml", "namespace: cost\n", "", r"has no namespace"),
        ("token mounted", "api-deployment.yaml", "automountServiceAccountToken: false",
         "automountServiceAccountToken: true", r"api-deployment.yaml#0: the pod mounts a service account token"),
        ("writable root", "collector-deployment.yaml", "readOnlyRootFilesystem: true",
         "readOnlyRootFilesystem: false", r"cost: a writable root file system"),
        ("capabilities kept", "api-deployment.yaml", 'drop: ["ALL"]', 'drop: ["NET_RAW"]',
         r"cost: capabilities not dropped"),
        ("no budget", "kustomization.yaml", "  - poddisruptionbudget.yaml\n", "",
         r"no PodDisruptionBudget over the API pods"),
        ("price list not mounted", "settings.env", "COST_PRICE_LIST=/etc/cost/prices.json",
         "COST_PRICE_LIST=/etc/cost/price.json", r"COST_PRICE_LIST=/etc/cost/price.json is no file"),
        ("price list the service refuses", "prices.json", '"memory_per_gb_hour": 0.004',
         '"memory_per_gb_hour": -0.004', r"refuses the price list: .*onprem.memory_per_gb_hour"),
        ("ServiceMonitor off its Service", "components/prometheus-operator/servicemonitor.yaml",
         "port: health", "port: metrics", r"endpoint .* is not /metrics on a port"),
        ("probe on the API port", "collector-deployment.yaml",
         "path: /liveness\n              port: health\n            periodSeconds: 10",
         "path: /liveness\n              port: api\n            periodSeconds: 10",
         r"livenessProbe asks /liveness on api"),
        ("scrape port off", "api-deployment.yaml", 'prometheus.io/port: "11011"', 'prometheus.io/port: "8077"',
         r"not annotated for scraping"),
        ("Service to a missing port", "service.yaml", "targetPort: api", "targetPort: http",
         r"targetPort http is no port"),
        ("file left out of the kustomization", "kustomization.yaml", "  - service.yaml\n", "",
         r"service.yaml is not among the resources of any kustomization"),
        ("root in the pod", "api-deployment.yaml", "runAsUser: 10001", "runAsUser: 0",
         r"runAsUser 0 is not the image's user 10001"),
    ]

    def test_the_manifests_pass(self):
        self.assertEqual(lint.kubernetes_problems(binary=BINARY), [])
        self.assertEqual(lint.yaml_problems(), [])

    def test_each_fault_is_found(self):
        for case, name, old, new, pattern in self.CASES:
            with self.subTest(case):
                folder = copy_tree(lint.DEPLOY / "kubernetes", self.tmp / case.replace(" ", "_"))
                edit(folder / name, old, new)
                self.assertFound(lint.kubernetes_problems(folder, binary=BINARY), pattern, case)

    def test_duplicate_keys_fail_yaml(self):
        folder = copy_tree(lint.DEPLOY / "kubernetes", self.tmp / "dup")
        edit(folder / "service.yaml", "  type: ClusterIP", "  type: ClusterIP\n  type: NodePort")
        self.assertFound(lint.yaml_problems([folder / "service.yaml"]), r"duplication of key", "duplicate key")


class DashboardTest(Mutations):
    def load(self):
        return json.loads((lint.DEPLOY / "grafana" / "cost-dashboard.json").read_text())

    def check(self, dash):
        path = self.tmp / "dash.json"
        path.write_text(json.dumps(dash))
        return lint.dashboard_problems(path, metric_types=self.metrics)

    @classmethod
    def setUpClass(cls):
        cls.metrics = lint.readme_metrics()

    def panel(self, dash, title):
        return next(p for p in dash["panels"] if p["title"] == title)

    def test_the_dashboard_passes(self):
        self.assertEqual(lint.dashboard_problems(), [])

    def test_each_fault_is_found(self):
        def misspelt_key(d):
            p = self.panel(d, "Cycle duration")
            p["titel"] = p.pop("title")
        def overlap(d):
            self.panel(d, "Rows written")["gridPos"]["x"] -= 2
        def too_wide(d):
            self.panel(d, "Requests by route")["gridPos"]["w"] = 24
        def bad_promql(d):
            self.panel(d, "Open connections")["targets"][0]["expr"] = "sum(rate(cost_http_connections_open[5m])"
        def unknown_metric(d):
            self.panel(d, "Rows written")["targets"][0]["expr"] = "rate(cost_collector_rows_total[5m])"
        def quantile_of_plain(d):
            t = self.panel(d, "Latency by route, 95th percentile")["targets"][0]
            t["expr"] = t["expr"].replace("cost_http_request_duration_seconds_bucket", "cost_http_request_duration_seconds")
        def bucket_of_counter(d):
            self.panel(d, "Rows written")["targets"][0]["expr"] = "rate(cost_collector_rows_written_total_bucket[5m])"
        def duplicate_id(d):
            self.panel(d, "Uptime")["id"] = self.panel(d, "CPU")["id"]
        def unknown_variable(d):
            t = self.panel(d, "CPU")["targets"][0]
            t["expr"] = t["expr"].replace("$instance", "$pod")
        def not_prometheus(d):
            self.panel(d, "CPU")["datasource"]["type"] = "loki"
        cases = [
            ("misspelt key", misspelt_key, r"'title' is a required property|titel"),
            ("overlapping panels", overlap, r"overlaps panel"),
            ("past 24 columns", too_wide, r"past the 24 columns|overlaps"),
            ("PromQL that does not parse", bad_promql, r"could not parse|parse error"),
            ("metric the service lacks", unknown_metric, r"cost_collector_rows_total is not a metric"),
            ("quantile of a histogram's name", quantile_of_plain, r"quantiles need cost_http_request_duration_seconds_bucket"),
            ("bucket of a counter", bucket_of_counter, r"cost_collector_rows_written_total_bucket is not a metric"),
            ("duplicate panel id", duplicate_id, r"used more than once"),
            ("unknown variable", unknown_variable, r"\$pod is no dashboard variable"),
            ("other data source type", not_prometheus, r"prometheus"),
        ]
        for case, mutate, pattern in cases:
            with self.subTest(case):
                dash = self.load()
                mutate(dash)
                self.assertFound(self.check(dash), pattern, case)


class DockerfileTest(Mutations):
    CASES = [
        ("one stage", "FROM debian:12 AS build", "FROM debian:12 AS build\nFROM scratch", r"not Debian 12"),
        ("runs as root", "USER 10001:10001", "USER root", r"runs as root"),
        ("runtime without ICU", " libicu72", "", r"links .*libicu.* from libicu72, which the runtime stage lacks"),
        ("compiler in the runtime", "libicu72 tzdata", "libicu72 tzdata libicu-dev",
         r"installs the build package libicu-dev"),
        ("package that does not exist", " tzdata \\", " tzdata libfoo-does-not-exist1 \\",
         r"libfoo-does-not-exist1 is not a Debian 12 package"),
        ("no health check", "HEALTHCHECK --interval", "# HEALTHCHECK --interval", r"no HEALTHCHECK"),
        ("entry point elsewhere", 'ENTRYPOINT ["/usr/local/bin/cost"]', 'ENTRYPOINT ["/usr/bin/cost"]',
         r"does not start the copied"),
        ("Debian 11", "FROM debian:12\nARG DEBIAN_FRONTEND=noninteractive\nARG COST_REVISION",
         "FROM debian:11\nARG DEBIAN_FRONTEND=noninteractive\nARG COST_REVISION", r"FROM debian:11 is not Debian 12"),
        ("a base the machine may lack", "FROM debian:12 AS build", "FROM debian:12-slim AS build",
         r"FROM debian:12-slim: every stage starts from debian:12"),
        ("build stage without Chart.js", " libjs-chart.js", "",
         r"libjs-chart.js, which scripts/install-deps installs for building"),
        ("build stage without a library", " libboost-json1.81-dev", "",
         r"libboost-json1.81-dev, which scripts/install-deps installs for building"),
    ]

    def test_the_dockerfile_passes(self):
        self.assertEqual(lint.dockerfile_problems(binary=BINARY), [])

    def test_each_fault_is_found(self):
        for case, old, new, pattern in self.CASES:
            with self.subTest(case):
                path = self.tmp / "Dockerfile"
                shutil.copy(lint.DEPLOY / "Dockerfile", path)
                edit(path, old, new)
                self.assertFound(lint.dockerfile_problems(path, binary=BINARY), pattern, case)


class HealthcheckTest(Mutations):
    def test_the_image_check_passes_and_fails_when_it_should(self):
        self.assertEqual(lint.healthcheck_problems(BINARY), [])

    def test_each_fault_is_found(self):
        cases = [
            ("wrong path", "GET /liveness ", "GET /health ", r"fails against the running service|expected GET /liveness"),
            ("status not read", '[ \\"$code\\" = 200 ]', "true", r"passes with nothing listening|503 answer as healthy"),
            ("any status", '[ \\"$code\\" = 200 ]', '[ -n \\"$code\\" ]', r"counts a 503 answer as healthy"),
        ]
        for case, old, new, pattern in cases:
            with self.subTest(case):
                path = self.tmp / "Dockerfile"
                shutil.copy(lint.DEPLOY / "Dockerfile", path)
                edit(path, old, new)
                self.assertFound(lint.healthcheck_problems(BINARY, path), pattern, case)


class SystemdTest(Mutations):
    CASES = [
        ("SIGTERM's status a failure", "SuccessExitStatus=1\n", "",
         r"the stop on SIGTERM exits 1, which SuccessExitStatus does not count as clean"),
        ("a failed start-up taken for a stop", "Restart=always", "Restart=on-failure",
         r"a price list that is not there: the service exits 1, which the unit does not restart"),
        ("a refused setting restarted again and again", "RestartPreventExitStatus=2\n", "",
         r"a refused setting: the service exits 2, which the unit restarts"),
        ("status 1 kept from restarts", "RestartPreventExitStatus=2", "RestartPreventExitStatus=1 2",
         r"a port that is taken: the service exits 1, which the unit does not restart"),
        ("retried at once", "RestartSec=10s\n", "", r"no RestartSec"),
        ("retried for ever", "StartLimitBurst=10\n", "", r"no start limit"),
        ("misspelt key", "RestartSec=10s", "RestartSecs=10s", r"Unknown key"),
        ("bad value", "ProtectSystem=strict", "ProtectSystem=very", r"systemd-analyze verify"),
        ("as root", "DynamicUser=yes", "User=root", r"runs as root"),
        ("no settings file", "EnvironmentFile=-/etc/cost/cost.env\n", "", r"no EnvironmentFile"),
    ]

    def test_the_unit_passes(self):
        self.assertEqual(lint.systemd_problems(BINARY), [])

    def test_each_fault_is_found(self):
        for case, old, new, pattern in self.CASES:
            with self.subTest(case):
                unit = self.tmp / "cost.service"
                shutil.copy(lint.DEPLOY / "systemd" / "cost.service", unit)
                edit(unit, old, new)
                self.assertFound(lint.systemd_problems(BINARY, unit=unit), pattern, case)

    def test_unknown_setting_in_the_env_file(self):
        env = self.tmp / "cost.env"
        shutil.copy(lint.DEPLOY / "systemd" / "cost.env", env)
        edit(env, "LOG_LEVEL=info", "LOGLEVEL=info")
        self.assertFound(lint.systemd_problems(BINARY, env_file=env), r"LOGLEVEL is not a setting", "env file")

    def test_a_filter_without_network_calls_is_caught(self):
        unit = self.tmp / "cost.service"
        shutil.copy(lint.DEPLOY / "systemd" / "cost.service", unit)
        edit(unit, "SystemCallFilter=~@privileged", "SystemCallFilter=~@privileged @network-io")
        problems = lint.syscall_problems(BINARY, unit=unit)
        for call in ("socket", "accept", "connect"):
            self.assertFound(problems, rf"calls {call}, which", "no network calls")


class VersionTest(Mutations):
    FILES = ["CMakeLists.txt", "README.md", "deploy/Dockerfile", "deploy/kubernetes", "docs/openapi.yaml"]
    # (case, file, text to replace, replacement, problem expected)
    CASES = [
        ("project moved on alone", "CMakeLists.txt", "project(cost VERSION 0.1.0",
         "project(cost VERSION 0.2.0", r"deploy/Dockerfile: label version 0.1.0, the project 0.2.0"),
        ("a Deployment's image", "deploy/kubernetes/api-deployment.yaml", "image: cost:0.1.0",
         "image: cost:1.0.0", r"api-deployment.yaml:\d+: image cost:1.0.0, the project 0.1.0"),
        ("the README's build command", "README.md", "-t cost:0.1.0", "-t cost:0.1.1",
         r"README.md:\d+: image cost:0.1.1"),
        ("the image's label", "deploy/Dockerfile", 'image.version="0.1.0"', 'image.version="1.0"',
         r"label version 1.0, the project 0.1.0"),
        ("the API description", "docs/openapi.yaml", 'version: "0.1.0"', 'version: "1.0"',
         r"info.version 1.0, the project 0.1.0"),
    ]

    def copy(self):
        for name in self.FILES:
            src, dst = lint.ROOT / name, self.tmp / name
            dst.parent.mkdir(parents=True, exist_ok=True)
            (copy_tree if src.is_dir() else shutil.copy)(src, dst)

    def test_every_place_states_the_project_version(self):
        self.assertEqual(lint.version_problems(binary=BINARY), [])

    def test_each_fault_is_found(self):
        for case, name, old, new, pattern in self.CASES:
            with self.subTest(case):
                self.copy()
                edit(self.tmp / name, old, new)
                self.assertFound(lint.version_problems(root=self.tmp), pattern, case)


class OpenapiTest(Mutations):
    def test_the_description_passes(self):
        self.assertEqual(lint.openapi_problems(), [])

    def test_a_comma_in_a_flow_mapping_is_caught(self):
        path = self.tmp / "openapi.yaml"
        shutil.copy(lint.ROOT / "docs" / "openapi.yaml", path)
        edit(path, "vehicle_count: { type: integer, minimum: 0 }",
             "vehicle_count: { type: integer, minimum: 0, description: vehicles, all of them }")
        self.assertFound(lint.openapi_problems(path), r"all of them", "stray key")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args, rest = ap.parse_known_args()
    BINARY = args.binary
    unittest.main(argv=[sys.argv[0]] + rest)
