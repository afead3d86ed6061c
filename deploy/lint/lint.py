#!/usr/bin/env python3
"""Checks of the deployment files that need no cluster, no container engine and no init system.

Each check returns a list of problems (empty when the files are sound) and can run alone:

  lint.py yaml                         YAML syntax and style of the manifests (yamllint)
  lint.py kubernetes                   manifests against the Kubernetes API schemas, unknown
                                       fields, and how the objects refer to each other
  lint.py dashboard [--metrics FILE]   the Grafana dashboard: schema, layout, PromQL (promtool),
                                       metric names against the README's table or a scrape
  lint.py dockerfile --binary BIN      stages, user, health check, runtime packages against
                                       what BIN links
  lint.py healthcheck --binary BIN     the image's HEALTHCHECK command run against BIN
  lint.py systemd --binary BIN         systemd-analyze verify and the unit's settings
  lint.py syscalls --binary BIN        every system call BIN makes, under strace, against the
                                       unit's SystemCallFilter
  lint.py openapi                      docs/openapi.yaml with Redocly's linter
  lint.py version [--binary BIN]       the one version (project(VERSION) in CMakeLists.txt)
                                       in --version, the image, the manifests, the README and
                                       docs/openapi.yaml

Exit status 1 when a check found problems, 2 when it could not run.
"""

import argparse
import base64
import functools
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DEPLOY = ROOT / "deploy"
LINT = DEPLOY / "lint"
NODE_MODULES = Path(os.environ.get("COST_NODE_MODULES", ROOT / ".local" / "npm" / "node_modules"))

sys.path.insert(0, str(ROOT / "pkg" / "testutil"))
from ports import free_port  # noqa: E402  ports leased outside the ephemeral range


class CannotRun(Exception):
    """A tool a check needs is missing: the check did not run (exit 2, not a pass)."""


def spec_of(obj):
    """An object's spec (its desired state), empty when it has none."""
    return obj.get("spec", {})


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    try:
        return subprocess.run(cmd, **kw)
    except FileNotFoundError as e:
        raise CannotRun(f"{cmd[0]} is not installed ({e})") from e


def load_yaml_docs(path):
    import yaml

    with open(path) as f:
        return [d for d in yaml.safe_load_all(f) if d is not None]


# --- the service's own settings ------------------------------------------------------------

def readme_variables(readme=ROOT / "README.md"):
    """Variables of the README's configuration table (the first table whose first column
    is "Variable"), in order."""
    names, in_table = [], False
    for line in Path(readme).read_text().splitlines():
        if line.startswith("| Variable |"):
            if names:
                break
            in_table = True
            continue
        if in_table:
            if not line.startswith("|"):
                break
            first = line.split("|")[1]
            names += re.findall(r"`([A-Z][A-Z0-9_]*)`", first)
    return names


@functools.lru_cache(maxsize=None)
def service_variables(binary=None):
    """The service's environment variables and a problem text (None when there is none):
    what `cost --help` lists when a binary is given, else the README's configuration table.
    The ports are free ones and the store is a refused one, so that a binary that does not
    know --help and starts the service touches nothing shared before it is stopped."""
    if not binary:
        return readme_variables(), None
    env = {"PORT": str(free_port()), "HEALTHCHECK_PORT": str(free_port()),
           "CLICKHOUSE_HOST": "127.0.0.1", "CLICKHOUSE_PORT": str(free_port())}
    try:
        r = run([str(binary), "--help"], timeout=10, env=env)
    except subprocess.TimeoutExpired:
        return readme_variables(), f"{Path(binary).name} --help did not return"
    found = re.findall(r"^\s*([A-Z][A-Z0-9_]+)\s", r.stdout, re.M)
    if r.returncode != 0 or not found:
        return readme_variables(), f"{Path(binary).name} --help listed no settings (status {r.returncode})"
    return found, None


def readme_metrics(readme=ROOT / "README.md"):
    """Metric name -> type from the README's metrics table (first column "Metric")."""
    metrics, in_table = {}, False
    for line in Path(readme).read_text().splitlines():
        if line.startswith("| Metric |"):
            in_table = True
            continue
        if in_table:
            if not line.startswith("|"):
                break
            cells = [c.strip() for c in line.split("|")[1:-1]]
            if len(cells) < 2 or set(cells[0]) <= {"-", " "}:
                continue
            for name in re.findall(r"`([a-z_:][a-z0-9_:]*)", cells[0]):
                metrics[name] = cells[1].strip("` ")
    return metrics


def scrape_metrics(text):
    """Metric name -> type from a Prometheus text exposition."""
    metrics = {}
    for m in re.finditer(r"^# TYPE (\S+) (\S+)$", text, re.M):
        metrics[m.group(1)] = m.group(2)
    return metrics


# --- YAML -----------------------------------------------------------------------------------

def yaml_problems(paths=None):
    paths = paths or sorted((DEPLOY / "kubernetes").rglob("*.yaml"))
    r = run(["yamllint", "-f", "parsable", "-c", str(LINT / "yamllint.yaml")] + [str(p) for p in paths])
    problems = [line for line in r.stdout.splitlines() if line.strip()]
    if r.returncode != 0 and not problems:
        problems.append(f"yamllint failed: {r.stderr.strip()}")
    return problems


# --- Kubernetes -----------------------------------------------------------------------------

def _model_type(api_version, kind):
    return api_version.split("/")[-1].capitalize() + kind


def _unknown_fields(value, type_name, where, out):
    """Walks `value` as the python client's model `type_name` and reports every key the
    API does not define (the API server rejects those under strict field validation)."""
    from kubernetes.client import models

    if type_name.startswith("list["):
        if isinstance(value, list):
            for i, item in enumerate(value):
                _unknown_fields(item, type_name[5:-1], f"{where}[{i}]", out)
        return
    if type_name.startswith("dict("):
        if isinstance(value, dict):
            inner = type_name[type_name.index(",") + 1:-1].strip()
            for k, v in value.items():
                _unknown_fields(v, inner, f"{where}.{k}", out)
        return
    cls = getattr(models, type_name, None)
    if cls is None or not isinstance(value, dict):
        return  # a scalar, int-or-string or quantity: the schema check covers its type
    by_key = {v: k for k, v in cls.attribute_map.items()}
    for key, v in value.items():
        if key not in by_key:
            out.append(f"{where}.{key}: unknown field")
        else:
            _unknown_fields(v, cls.openapi_types[by_key[key]], f"{where}.{key}", out)


def _schema_problems(objects):
    if not (NODE_MODULES / "kubernetes-models").is_dir():
        raise CannotRun(f"kubernetes-models is not installed in {NODE_MODULES} (scripts/install-deps)")
    payload = json.dumps([{"name": n, "object": o} for n, o in objects])
    r = run(["node", str(LINT / "kubernetes-validate.mjs"), str(NODE_MODULES)], input=payload, timeout=120)
    if r.returncode != 0:
        raise CannotRun(f"kubernetes-validate.mjs failed: {r.stderr.strip()}")
    return json.loads(r.stdout)


def _env_of(container, configmaps):
    """The environment a container gets: envFrom first, env on top. Values from a
    secretKeyRef are ("secret", name, key)."""
    env = {}
    for src in container.get("envFrom", []):
        ref = src.get("configMapRef", {}).get("name")
        env.update(configmaps.get(ref, {}))
    for e in container.get("env", []):
        if "value" in e:
            env[e["name"]] = e["value"]
        elif "secretKeyRef" in e.get("valueFrom", {}):
            ref = e["valueFrom"]["secretKeyRef"]
            env[e["name"]] = ("secret", ref.get("name"), ref.get("key"))
    return env


def _dockerfile_uid(dockerfile):
    user = None
    for line in Path(dockerfile).read_text().splitlines():
        m = re.match(r"\s*USER\s+(\S+)", line)
        if m:
            user = m.group(1).split(":")[0]
    return int(user) if user and user.isdigit() else None


# --- kustomize ------------------------------------------------------------------------------

# Generated Secrets' files that the operator writes: rendered with this placeholder when absent.
SECRET_PLACEHOLDER = "placeholder"

# Where a pod names a ConfigMap or a Secret (kustomize rewrites these to the generated names).
def _name_refs(pod):
    for c in pod.get("containers", []) + pod.get("initContainers", []):
        for e in c.get("envFrom", []):
            for kind, key in (("ConfigMap", "configMapRef"), ("Secret", "secretRef")):
                if key in e:
                    yield kind, e[key], "name"
        for e in c.get("env", []):
            for kind, key in (("ConfigMap", "configMapKeyRef"), ("Secret", "secretKeyRef")):
                if key in e.get("valueFrom", {}):
                    yield kind, e["valueFrom"][key], "name"
    for v in pod.get("volumes", []):
        if "configMap" in v:
            yield "ConfigMap", v["configMap"], "name"
        if "secret" in v:
            yield "Secret", v["secret"], "secretName"
        for source in v.get("projected", {}).get("sources", []):
            if "configMap" in source:
                yield "ConfigMap", source["configMap"], "name"
            if "secret" in source:
                yield "Secret", source["secret"], "name"


def _generated(kind, entry, base, problems, where, fill_secrets):
    """The object of one configMapGenerator or secretGenerator entry, and the files it reads."""
    data, read = {}, []
    for env_file in entry.get("envs", []):
        path = base / env_file
        read.append(path)
        if not path.exists():
            problems.append(f"{where}: {entry['name']}: {env_file} does not exist")
            continue
        for n, line in enumerate(path.read_text().splitlines(), 1):
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            key, eq, value = line.partition("=")
            if not eq:
                problems.append(f"{env_file}:{n}: not KEY=VALUE")
                continue
            if key in data:
                problems.append(f"{env_file}:{n}: {key} given twice")
            data[key] = value
    for item in entry.get("files", []):
        key, eq, file = item.partition("=")
        file = file if eq else key
        key = key if eq else Path(file).name
        path = base / file
        read.append(path)
        if path.exists():
            data[key] = path.read_text()
        elif kind == "Secret" and fill_secrets:
            data[key] = SECRET_PLACEHOLDER
        else:
            problems.append(f"{where}: {entry['name']}: {file} does not exist")
    for literal in entry.get("literals", []):
        key, _, value = literal.partition("=")
        data[key] = value
    digest = hashlib.sha256(json.dumps([kind, entry["name"], data], sort_keys=True).encode())
    obj = {"apiVersion": "v1", "kind": kind,
           "metadata": {"name": f"{entry['name']}-{digest.hexdigest()[:10]}"}}
    if kind == "Secret":
        obj["type"] = entry.get("type", "Opaque")
        obj["data"] = {k: base64.b64encode(v.encode()).decode() for k, v in data.items()}
    else:
        obj["data"] = data
    return obj, read


# Strategic merge keys of the lists a Deployment's patch touches (the API's patchMergeKey).
MERGE_KEYS = {"containers": "name", "initContainers": "name", "env": "name", "volumes": "name",
              "volumeMounts": "mountPath", "ports": "containerPort", "envFrom": None}


def strategic_merge(orig, patch):
    """`patch` merged into `orig` as a strategic merge patch does for these manifests: maps
    key by key, lists with a merge key item by item (the patch's items first, as the API
    server orders them), other lists and values replaced."""
    if not isinstance(orig, dict) or not isinstance(patch, dict):
        return patch
    out = dict(orig)
    for k, v in patch.items():
        key = MERGE_KEYS.get(k)
        if key and isinstance(v, list) and isinstance(orig.get(k), list):
            originals = {o.get(key): o for o in orig[k] if isinstance(o, dict)}
            merged = [strategic_merge(originals[p[key]], p) if p.get(key) in originals else p
                      for p in v]
            patched = {p.get(key) for p in v}
            out[k] = merged + [o for o in orig[k] if o.get(key) not in patched]
        elif k in orig:
            out[k] = strategic_merge(orig[k], v)
        else:
            out[k] = v
    return out


def kustomize(folder, components=(), fill_secrets=True):
    """What `kubectl kustomize folder` builds, for the features these manifests use:
    resources (files and folders), components, configMapGenerator and secretGenerator (envs,
    files, literals; names with a hash of the content), the namespace, and the generated
    names put where pods refer to them. `components` adds components to the root's. Secret
    files that are not there are rendered as SECRET_PLACEHOLDER when fill_secrets is set.

    Returns the objects as (origin, object), the files read (resources, generator sources,
    kustomizations) and problems (a file that is not there, a generator input that is not
    KEY=VALUE)."""
    import yaml

    problems, objects, read, names, generated = [], [], [], {}, []

    def load(folder, extra=()):
        folder = Path(folder)
        kfile = folder / "kustomization.yaml"
        if not kfile.exists():
            problems.append(f"{folder}: no kustomization.yaml")
            return
        read.append(kfile)
        k = yaml.safe_load(kfile.read_text()) or {}
        where = str(kfile.relative_to(root.parent)) if kfile.is_relative_to(root.parent) else str(kfile)
        for res in k.get("resources", []):
            path = folder / res
            if path.is_dir():
                load(path)
            elif not path.exists():
                problems.append(f"{where}: resource {res} does not exist")
            else:
                read.append(path)
                for i, doc in enumerate(load_yaml_docs(path)):
                    objects.append((f"{path.relative_to(root)}#{i}", doc))
        for comp in list(k.get("components", []) or []) + list(extra):
            path = folder / comp
            if not path.is_dir():
                problems.append(f"{where}: component {comp} does not exist")
            else:
                load(path)
        for kind, key in (("ConfigMap", "configMapGenerator"), ("Secret", "secretGenerator")):
            for entry in k.get(key, []) or []:
                obj, files = _generated(kind, entry, folder, problems, where, fill_secrets)
                read.extend(files)
                names[(kind, entry["name"])] = obj["metadata"]["name"]
                generated.append((kind, entry, folder))
                objects.append((f"{where}#{key}/{entry['name']}", obj))
        for patch in k.get("patches", []) or []:
            path = folder / patch.get("path", "")
            if not path.is_file():
                problems.append(f"{where}: patch {patch.get('path')} does not exist")
                continue
            read.append(path)
            target = patch.get("target", {})
            for body in load_yaml_docs(path):
                hit = False
                for i, (origin, obj) in enumerate(objects):
                    meta = obj.get("metadata", {})
                    if obj.get("kind") == target.get("kind", body.get("kind")) and \
                            target.get("name", meta.get("name")) == meta.get("name"):
                        keep = {"apiVersion": obj.get("apiVersion"), "kind": obj.get("kind"),
                                "metadata": meta}
                        objects[i] = (origin, {**strategic_merge(obj, body), **keep})
                        hit = True
                if not hit:
                    problems.append(f"{where}: patch {patch.get('path')} matches no object")
        return k

    root = Path(folder)
    top = load(root, components) or {}
    namespace = top.get("namespace")
    for _, obj in objects:
        if namespace and obj.get("kind") != "Namespace":
            obj.setdefault("metadata", {})["namespace"] = namespace
        pod = spec_of(spec_of(obj).get("template", {})) if obj.get("kind") == "Deployment" else {}
        for kind, ref, field in _name_refs(pod):
            if (kind, ref.get(field)) in names:
                ref[field] = names[(kind, ref[field])]
    return objects, read, problems


def price_list_problems(binary, text):
    """The service started on the price list `text`: it reads it first thing, and a list it
    refuses ends the start-up with a fatal line naming the fault."""
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "prices.json"
        path.write_text(text)
        svc = Service(binary, {"COST_PRICE_LIST": str(path), "CLICKHOUSE_HOST": "127.0.0.1",
                               "CLICKHOUSE_PORT": str(free_port())})
        ready = svc.wait_ready()
        output = svc.stop()
        svc.log.close()
    if ready:
        return []
    fatal = [line for line in output.splitlines() if '"level":"fatal"' in line]
    return [f"the service refuses the price list: {fatal[0] if fatal else output[-500:]}"]


def kubernetes_problems(folder=None, binary=None, dockerfile=None):
    folder = Path(folder or DEPLOY / "kubernetes")
    dockerfile = Path(dockerfile or DEPLOY / "Dockerfile")
    objects, read, problems = kustomize(folder)
    # With the optional components too: their objects and patched Deployments are checked
    # with the rest.
    component_objects, component_read, component_problems = kustomize(
        folder, components=["components/prometheus-operator", "components/https"])
    problems += component_problems
    read += component_read
    base_names = {(o.get("kind"), o.get("metadata", {}).get("name")) for _, o in objects}
    objects += [(f"{n} (components)" if o.get("kind") == "Deployment" else n, o)
                for n, o in component_objects
                if o.get("kind") == "Deployment" or
                (o.get("kind"), o.get("metadata", {}).get("name")) not in base_names]
    for f in sorted(folder.rglob("*.yaml")):
        if f not in read and f.name != "kustomization.yaml":
            problems.append(f"{f.relative_to(folder)} is not among the resources of any kustomization")
    # The operator writes the Secret's files: each one is described where the folder is.
    for f in sorted({p for p in read if p.parent.name == "secrets"}):
        readme = f.parent / "README.md"
        if not readme.exists() or f"`{f.name}`" not in readme.read_text():
            problems.append(f"{f.relative_to(folder)}: secrets/README.md does not say what it holds")

    problems += _schema_problems(objects)
    for name, obj in objects:
        _unknown_fields(obj, _model_type(obj.get("apiVersion", ""), obj.get("kind", "")), name, problems)

    by_kind = {}
    for name, obj in objects:
        by_kind.setdefault(obj.get("kind"), []).append((name, obj))
    configmaps = {o["metadata"]["name"]: o.get("data", {}) for _, o in by_kind.get("ConfigMap", [])}
    secrets = {o["metadata"]["name"]: set(o.get("data", {})) | set(o.get("stringData", {}))
               for _, o in by_kind.get("Secret", [])}
    variables, problem = service_variables(binary)
    variables = set(variables)
    if problem:
        problems.append(problem)
    pods = [(name, spec_of(spec_of(d).get("template", {}))) for name, d in by_kind.get("Deployment", [])]
    # ConfigMaps that become a container's environment hold settings; others are files.
    settings_maps = {e["configMapRef"].get("name") for _, pod in pods for c in pod.get("containers", [])
                     for e in c.get("envFrom", []) if "configMapRef" in e}
    for cm, data in configmaps.items():
        for key in data:
            if cm in settings_maps and key not in variables:
                problems.append(f"ConfigMap {cm}: {key} is not a setting of the service")
            if ("PASS" in key.upper() or "TOKEN" in key.upper()) and not key.endswith("_FILE"):
                problems.append(f"ConfigMap {cm}: {key} belongs in the Secret")
    for ns in {o.get("metadata", {}).get("namespace") for _, o in objects if o.get("kind") != "Namespace"}:
        if not ns:
            problems.append("an object has no namespace: kustomization.yaml sets none")
    accounts = {o["metadata"]["name"]: o for _, o in by_kind.get("ServiceAccount", [])}
    price_lists_checked = set()

    uid = _dockerfile_uid(dockerfile)
    collectors, api = [], []
    for name, d in by_kind.get("Deployment", []):
        spec = spec_of(d)
        tmpl = spec.get("template", {})
        labels = tmpl.get("metadata", {}).get("labels", {})
        sel = spec.get("selector", {}).get("matchLabels", {})
        if not sel or any(labels.get(k) != v for k, v in sel.items()):
            problems.append(f"{name}: selector {sel} does not match the pod labels {labels}")
        pod = spec_of(tmpl)
        sc = pod.get("securityContext", {})
        if sc.get("runAsNonRoot") is not True:
            problems.append(f"{name}: pod securityContext.runAsNonRoot is not true")
        if uid is not None and sc.get("runAsUser") not in (None, uid):
            problems.append(f"{name}: runAsUser {sc.get('runAsUser')} is not the image's user {uid}")
        account = pod.get("serviceAccountName")
        if account not in accounts:
            problems.append(f"{name}: serviceAccountName {account} is no ServiceAccount of the manifests")
        automount = pod.get("automountServiceAccountToken",
                            accounts.get(account, {}).get("automountServiceAccountToken"))
        if automount is not False:
            problems.append(f"{name}: the pod mounts a service account token the service never uses")
        ann = tmpl.get("metadata", {}).get("annotations", {})
        volumes = {v.get("name"): v for v in pod.get("volumes", [])}
        for c in pod.get("containers", []):
            env = _env_of(c, configmaps)
            csc = c.get("securityContext", {})
            seccomp = (csc.get("seccompProfile") or sc.get("seccompProfile") or {}).get("type")
            for fault, bad in (
                    ("a writable root file system", csc.get("readOnlyRootFilesystem") is not True),
                    ("privilege escalation", csc.get("allowPrivilegeEscalation") is not False),
                    ("capabilities not dropped", "ALL" not in csc.get("capabilities", {}).get("drop", [])),
                    ("no seccomp profile", seccomp not in ("RuntimeDefault", "Localhost")),
                    ("no memory limit", not c.get("resources", {}).get("limits", {}).get("memory")),
                    ("no CPU or memory request", not {"cpu", "memory"} <= set(
                        c.get("resources", {}).get("requests", {})))):
                if bad:
                    problems.append(f"{name}: {c.get('name')}: {fault}")
            mounts = {m.get("mountPath"): m for m in c.get("volumeMounts", [])}
            for setting, value in env.items():
                if setting.endswith("PASS") or setting.endswith("PASSWORD"):
                    problems.append(f"{name}: {setting} in the environment, where /proc and kubectl "
                                    f"describe show it: mount it as a file ({setting}_FILE)")
                if not (setting.endswith("_FILE") or setting == "COST_PRICE_LIST") or \
                        not isinstance(value, str) or not value:
                    continue
                # A file setting names a file of a ConfigMap or Secret mounted read-only.
                where = mounts.get(str(Path(value).parent))
                volume = volumes.get(where.get("name"), {}) if where else {}
                file = Path(value).name
                if "configMap" in volume:
                    text = configmaps.get(volume["configMap"].get("name"), {}).get(file)
                elif "secret" in volume:
                    secret = volume["secret"].get("secretName")
                    # A Secret made outside the manifests (cert-manager's) is of type tls.
                    text = "" if file in secrets.get(secret, set()) or (
                        secret not in secrets and file in ("tls.crt", "tls.key")) else None
                    if volume["secret"].get("defaultMode", 0o644) & 0o007:
                        problems.append(f"{name}: the Secret {secret} is mounted readable by everyone")
                else:
                    text = None
                if text is None or not where.get("readOnly"):
                    problems.append(f"{name}: {setting}={value} is no file of a ConfigMap or Secret "
                                    f"mounted read-only")
                elif setting == "COST_PRICE_LIST" and binary and text not in price_lists_checked:
                    price_lists_checked.add(text)
                    problems += [f"{name}: {p}" for p in price_list_problems(binary, text)]
            for e in c.get("envFrom", []):
                ref = e.get("configMapRef", {}).get("name")
                if ref not in configmaps:
                    problems.append(f"{name}: envFrom names ConfigMap {ref}, which is not there")
            for e in c.get("env", []):
                key, v = e.get("name"), env.get(e.get("name"))
                if isinstance(v, tuple):
                    _, sname, skey = v
                    if skey not in secrets.get(sname, set()):
                        problems.append(f"{name}: {key} refers to {sname}/{skey}, which is not there")
                if key not in variables:
                    problems.append(f"{name}: {key} is not a setting of the service")
            ports = {p.get("name"): p.get("containerPort") for p in c.get("ports", [])}
            health_port = int(env.get("HEALTHCHECK_PORT", 11011))
            api_port = int(env.get("PORT", 8077))
            if ports.get("health") != health_port:
                problems.append(f"{name}: port 'health' is {ports.get('health')}, HEALTHCHECK_PORT is {health_port}")
            if ports.get("api") != api_port:
                problems.append(f"{name}: port 'api' is {ports.get('api')}, PORT is {api_port}")
            for probe, path in (("livenessProbe", "/liveness"), ("readinessProbe", "/readiness"),
                                ("startupProbe", "/liveness")):
                get = c.get(probe, {}).get("httpGet")
                if probe != "startupProbe" and get is None:
                    problems.append(f"{name}: no {probe}")
                    continue
                if get is None:
                    continue
                port = get.get("port")
                number = ports.get(port) if isinstance(port, str) else port
                if get.get("path") != path or number != health_port:
                    problems.append(f"{name}: {probe} asks {get.get('path')} on {port}, "
                                    f"expected {path} on the health port")
            if ann.get("prometheus.io/scrape") != "true" or ann.get("prometheus.io/path") != "/metrics" \
                    or ann.get("prometheus.io/port") != str(health_port):
                problems.append(f"{name}: not annotated for scraping /metrics on port {health_port}")
            # The service takes exactly "true" or "false" (unset or empty: true) and refuses to
            # start on anything else.
            enabled = str(env.get("COLLECTOR_ENABLED") or "true")
            if enabled not in ("true", "false"):
                problems.append(f"{name}: COLLECTOR_ENABLED={enabled!r} stops the service's start-up "
                                f"(true or false)")
            if not name.endswith("(components)"):  # the same Deployment, patched
                (collectors if enabled != "false" else api).append((name, d, labels))
    if len(collectors) != 1:
        problems.append(f"{len(collectors)} Deployments run the collector, expected exactly one: "
                        f"{[n for n, _, _ in collectors]}")
    for name, d, _ in collectors:
        spec = spec_of(d)
        if spec.get("replicas") != 1:
            problems.append(f"{name}: the collector has {spec.get('replicas')} replicas, expected 1")
        if spec.get("strategy", {}).get("type") != "Recreate":
            problems.append(f"{name}: the collector's strategy is not Recreate (an update would run two)")
    if not api:
        problems.append("no Deployment runs the API without the collector (COLLECTOR_ENABLED=false)")

    def selector_selects(sel, labels):
        return bool(sel) and all(labels.get(k) == v for k, v in sel.items())

    budgets = by_kind.get("PodDisruptionBudget", [])
    if not any(selector_selects(spec_of(b).get("selector", {}).get("matchLabels", {}), l)
               for _, b in budgets for _, _, l in api):
        problems.append("no PodDisruptionBudget over the API pods")
    for bn, b in budgets:
        if any(selector_selects(spec_of(b).get("selector", {}).get("matchLabels", {}), l)
               for _, _, l in collectors):
            problems.append(f"{bn}: covers the collector, whose one pod it would keep from draining")

    services = by_kind.get("Service", [])
    if not services:
        problems.append("no Service")
    for mn, m in by_kind.get("ServiceMonitor", []):
        sel = spec_of(m).get("selector", {}).get("matchLabels", {})
        chosen = [s for _, s in services if selector_selects(sel, s["metadata"].get("labels", {}))]
        if not chosen:
            problems.append(f"{mn}: selects no Service")
        for ep in spec_of(m).get("endpoints", []):
            if ep.get("path") != "/metrics" or not all(
                    ep.get("port") in {p.get("name") for p in spec_of(s).get("ports", [])} for s in chosen):
                problems.append(f"{mn}: endpoint {ep} is not /metrics on a port its Services name")
    for name, s in services:
        sel = spec_of(s).get("selector", {})
        def selects(labels):
            return selector_selects(sel, labels)
        # A Service of the health port only (for scraping) may reach every pod; one that
        # serves the API must reach the API replicas and never the collector.
        serves_api = any(p.get("targetPort") != "health" for p in spec_of(s).get("ports", []))
        if not any(selects(l) for _, _, l in api):
            problems.append(f"{name}: selects no API pod")
        if serves_api and any(selects(l) for _, _, l in collectors):
            problems.append(f"{name}: selects the collector's pod")
        for p in spec_of(s).get("ports", []):
            target = p.get("targetPort")
            for dn, d, l in api:
                if not selects(l):
                    continue
                names = {cp.get("name") for c in spec_of(spec_of(d)["template"])["containers"]
                         for cp in c.get("ports", [])}
                numbers = {cp.get("containerPort") for c in spec_of(spec_of(d)["template"])["containers"]
                           for cp in c.get("ports", [])}
                if target not in names and target not in numbers:
                    problems.append(f"{name}: targetPort {target} is no port of {dn}")
    return problems


# --- Grafana dashboard ----------------------------------------------------------------------

METRIC_RE = re.compile(r"\b((?:cost|process)_[a-z0-9_]+)\b")


def _metric_base(name, types):
    for suffix in ("_bucket", "_sum", "_count"):
        if name.endswith(suffix) and types.get(name[: -len(suffix)]) == "histogram":
            return name[: -len(suffix)]
    return name


def dashboard_problems(path=None, metric_types=None):
    import jsonschema

    path = Path(path or DEPLOY / "grafana" / "cost-dashboard.json")
    try:
        dash = json.loads(path.read_text())
    except json.JSONDecodeError as e:
        return [f"{path.name}: not JSON: {e}"]
    schema = json.loads((LINT / "schemas" / "grafana-dashboard.schema.json").read_text())
    validator = jsonschema.Draft202012Validator(schema)
    problems = [f"{path.name}: /{'/'.join(map(str, e.absolute_path))}: {e.message}"
                for e in validator.iter_errors(dash)]
    if problems:
        return problems

    panels = dash["panels"]
    ids = [p["id"] for p in panels]
    for i in sorted({i for i in ids if ids.count(i) > 1}):
        problems.append(f"panel id {i} is used more than once")
    cells = {}
    for p in panels:
        g = p["gridPos"]
        if g["x"] + g["w"] > 24:
            problems.append(f"panel {p['id']} ({p['title']}) reaches past the 24 columns")
        for x in range(g["x"], min(g["x"] + g["w"], 24)):
            for y in range(g["y"], g["y"] + g["h"]):
                if (x, y) in cells:
                    problems.append(f"panel {p['id']} ({p['title']}) overlaps panel {cells[(x, y)]}")
                    break
                cells[(x, y)] = p["id"]
            else:
                continue
            break
    variables = {v["name"] for v in dash["templating"]["list"]}
    for p in panels:
        ds = p.get("datasource", {}).get("uid", "")
        for ref in re.findall(r"\$\{?(\w+)\}?", ds):
            if ref not in variables:
                problems.append(f"panel {p['id']}: data source ${ref} is no dashboard variable")
        refs = [t["refId"] for t in p.get("targets", [])]
        if len(refs) != len(set(refs)):
            problems.append(f"panel {p['id']}: repeated refId")

    # PromQL: promtool parses each expression as a recording rule, with the dashboard's
    # variables replaced by values of their kind.
    rules = []
    for p in panels:
        for t in p.get("targets", []):
            expr = t["expr"]
            for var in re.findall(r"\$(\w+)", expr):
                if var.startswith("__"):
                    continue
                if var not in variables:
                    problems.append(f"panel {p['id']}: ${var} is no dashboard variable")
            expr = re.sub(r"\$__(rate_interval|interval|range)", "5m", expr)
            expr = re.sub(r"\$\w+", ".*", expr)
            rules.append({"record": f"dashboard:panel{p['id']}_{t['refId']}", "expr": expr})
    import yaml

    with tempfile.TemporaryDirectory() as tmp:
        rf = Path(tmp) / "rules.yml"
        rf.write_text(yaml.safe_dump({"groups": [{"name": "dashboard", "rules": rules}]}))
        r = run(["promtool", "check", "rules", str(rf)])
        if r.returncode != 0:
            problems += [l.strip() for l in (r.stdout + r.stderr).splitlines()
                         if "could not parse" in l or "error" in l.lower()] or [r.stdout + r.stderr]

    types = metric_types if metric_types is not None else readme_metrics()
    if not types:
        problems.append("no metric names to check the dashboard against (README metrics table)")
    used = set()
    for p in panels:
        for t in p.get("targets", []):
            for m in METRIC_RE.findall(t["expr"]):
                base = _metric_base(m, types)
                used.add(base)
                if base not in types:
                    problems.append(f"panel {p['id']} ({p['title']}): {m} is not a metric of the service")
                elif m != base and types[base] != "histogram":
                    problems.append(f"panel {p['id']}: {m} used as a histogram series of a {types[base]}")
                elif "histogram_quantile" in t["expr"] and types[base] == "histogram" and m == base:
                    problems.append(f"panel {p['id']}: {m} is a histogram; quantiles need {m}_bucket")
    return problems


# --- Dockerfile -----------------------------------------------------------------------------

def parse_dockerfile(path):
    """Stages of a Dockerfile: list of dicts with "from", "name" and "instructions" (keyword,
    argument text), continuation lines joined."""
    text = Path(path).read_text()
    lines, cur = [], ""
    for raw in text.splitlines():
        if not cur and (raw.strip().startswith("#") or not raw.strip()):
            continue
        if raw.strip().startswith("#"):
            continue
        if raw.rstrip().endswith("\\"):
            cur += raw.rstrip()[:-1] + " "
            continue
        lines.append(cur + raw)
        cur = ""
    stages = []
    for line in lines:
        kw, _, arg = line.strip().partition(" ")
        kw = kw.upper()
        if kw == "FROM":
            parts = arg.split()
            stages.append({"from": parts[0], "name": parts[2] if len(parts) > 2 and parts[1].upper() == "AS" else None,
                           "instructions": []})
        elif stages:
            stages[-1]["instructions"].append((kw, arg.strip()))
    return stages


def _apt_packages(stage):
    pkgs = []
    for kw, arg in stage["instructions"]:
        if kw != "RUN":
            continue
        for cmd in re.split(r"&&|;", arg):
            words = shlex.split(cmd)
            if "apt-get" in words and "install" in words:
                pkgs += [w for w in words[words.index("install") + 1:] if not w.startswith("-")]
    return pkgs


@functools.lru_cache(maxsize=None)
def linked_packages(binary):
    """Debian packages that provide the shared libraries `binary` loads."""
    r = run(["ldd", str(binary)])
    if r.returncode != 0:
        raise CannotRun(f"ldd {binary}: {r.stderr.strip()}")
    pkgs = {}
    for m in re.finditer(r"=>\s+(/\S+)", r.stdout):
        lib = m.group(1)
        candidates = {lib, os.path.realpath(lib)}
        candidates |= {c[4:] for c in list(candidates) if c.startswith("/usr/")}
        candidates |= {"/usr" + c for c in list(candidates) if not c.startswith("/usr/")}
        owner = None
        for c in sorted(candidates):
            q = run(["dpkg-query", "-S", c])
            if q.returncode == 0:
                owner = q.stdout.split(":")[0].strip()
                break
        pkgs[lib] = owner
    return pkgs


def build_packages(script=ROOT / "scripts" / "install-deps"):
    """install-deps' list of what a release build needs (build_packages=(...))."""
    m = re.search(r"^build_packages=\((.*?)^\)", Path(script).read_text(), re.S | re.M)
    return re.sub(r"#.*", "", m.group(1)).split() if m else []


@functools.lru_cache(maxsize=None)
def _installed(package):
    q = run(["dpkg-query", "-W", "-f=${Status}", package])
    return q.returncode == 0 and "install ok installed" in q.stdout


# Present in every debian:12-slim image (essential, or needed by apt itself).
BASE_PACKAGES = {"libc6", "libgcc-s1"}
# Runtime packages that are not libraries of the binary, and why the image needs them.
RUNTIME_EXTRAS = {"tzdata": "named time zones of the store servers"}


def dockerfile_problems(path=None, binary=None):
    path = Path(path or DEPLOY / "Dockerfile")
    stages = parse_dockerfile(path)
    problems = []
    if len(stages) < 2:
        return [f"{path.name}: {len(stages)} stage(s), expected a build stage and a runtime stage"]
    final = stages[-1]
    for s in stages:
        if not re.match(r"debian:(12|bookworm)([-.].*)?$", s["from"]):
            problems.append(f"stage FROM {s['from']} is not Debian 12")
        elif s["from"] != "debian:12":
            # A machine without a registry has the one base image it imported: debian:12.
            problems.append(f"stage FROM {s['from']}: every stage starts from debian:12")
    kws = [k for k, _ in final["instructions"]]
    copies = [a for k, a in final["instructions"] if k == "COPY" and "--from=" in a]
    if not copies:
        problems.append("the runtime stage copies nothing from the build stage")
    users = [a for k, a in final["instructions"] if k == "USER"]
    if not users or users[-1].split(":")[0] in ("root", "0"):
        problems.append("the runtime stage runs as root")
    hc = [a for k, a in final["instructions"] if k == "HEALTHCHECK"]
    if not hc or "/liveness" not in hc[-1]:
        problems.append("the runtime stage has no HEALTHCHECK on /liveness")
    entry = [a for k, a in final["instructions"] if k in ("ENTRYPOINT", "CMD")]
    if not entry:
        problems.append("the runtime stage has no ENTRYPOINT")
    elif copies:
        dest = copies[-1].split()[-1]
        if dest not in entry[-1]:
            problems.append(f"ENTRYPOINT {entry[-1]} does not start the copied {dest}")
    if "EXPOSE" not in kws:
        problems.append("the runtime stage exposes no port")

    runtime = _apt_packages(final)
    build = [p for s in stages[:-1] for p in _apt_packages(s)]
    for p in runtime:
        if p.endswith("-dev") or p in ("build-essential", "cmake", "ninja-build", "g++", "gcc", "git"):
            problems.append(f"the runtime stage installs the build package {p}")
    for p in sorted(set(runtime + build)):
        if not _installed(p):
            problems.append(f"{p} is not a Debian 12 package installed on this machine")
    # The build stage builds what scripts/install-deps --run-only builds: every package of its
    # list for a release build.
    if not build_packages():
        problems.append("scripts/install-deps has no build_packages=(...) list")
    for p in build_packages():
        if p not in build:
            problems.append(f"the build stage lacks {p}, which scripts/install-deps installs for building")
    if binary:
        linked = linked_packages(binary)
        needed = set()
        for lib, owner in sorted(linked.items()):
            if owner is None:
                problems.append(f"{Path(binary).name} links {lib}, which no Debian package provides")
            elif owner not in BASE_PACKAGES:
                needed.add(owner)
                if owner not in runtime:
                    problems.append(f"{Path(binary).name} links {lib} from {owner}, which the runtime stage lacks")
        for p in runtime:
            if p not in needed and p not in RUNTIME_EXTRAS and p not in BASE_PACKAGES | {"libstdc++6"}:
                problems.append(f"the runtime stage installs {p}, which {Path(binary).name} does not link")
    return problems


def _wait_port(port, proc, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Service:
    """The service started with only `env` (plus free ports), its output in a file. With a
    wrapper (strace) the signal to stop goes to the service, not to the wrapper."""

    def __init__(self, binary, env, args=(), wrapper=()):
        self.health, self.api = free_port(), free_port()
        full = {"PORT": str(self.api), "HEALTHCHECK_PORT": str(self.health),
                "PATH": os.environ.get("PATH", "")}
        full.update(env)
        self.log = tempfile.TemporaryFile()
        self.wrapped = bool(wrapper)
        self.proc = subprocess.Popen(list(wrapper) + [str(binary), *args], env=full, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def pid(self):
        if not self.wrapped:
            return self.proc.pid
        try:
            children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def wait_ready(self, timeout=30.0):
        return _wait_port(self.health, self.proc, timeout) and _wait_port(self.api, self.proc, timeout)

    def stop(self):
        """Stops the service (SIGTERM, then SIGKILL) and returns its output."""
        if self.proc.poll() is None:
            pid = self.pid()
            if pid:
                os.kill(pid, signal.SIGTERM)
            else:
                self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pid = self.pid()
                if pid:
                    os.kill(pid, signal.SIGKILL)
                self.proc.kill()
                self.proc.wait()
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


def healthcheck_command(path=None):
    stages = parse_dockerfile(path or DEPLOY / "Dockerfile")
    hc = [a for k, a in stages[-1]["instructions"] if k == "HEALTHCHECK"]
    if not hc:
        return None, None
    m = re.search(r"\bCMD\s+(.*)$", hc[-1])
    if not m:
        return None, None
    opts = dict(re.findall(r"--(\w[\w-]*)=(\S+)", hc[-1][: m.start()]))
    cmd = m.group(1).strip()
    argv = json.loads(cmd) if cmd.startswith("[") else ["/bin/sh", "-c", cmd]
    return argv, opts


def _seconds(text, default):
    m = re.fullmatch(r"(\d+)(ms|s|m)?", text or "")
    if not m:
        return default
    n = int(m.group(1))
    return {"ms": n / 1000, "m": n * 60}.get(m.group(2), n)


def healthcheck_problems(binary, path=None):
    """Runs the image's HEALTHCHECK command on this machine: it must pass against the
    running service, and fail (within its time-out) once the service is gone and when the
    port answers something other than 200."""
    argv, opts = healthcheck_command(path)
    if argv is None:
        return ["no HEALTHCHECK CMD in the runtime stage"]
    timeout = _seconds(opts.get("timeout"), 30)
    problems = []
    # A local store that refuses at once, so start-up does not wait for a dial.
    dead = free_port()
    svc = Service(binary, {"CLICKHOUSE_HOST": "127.0.0.1", "CLICKHOUSE_PORT": str(dead)})
    health = svc.health
    try:
        if not svc.wait_ready():
            return [f"the service did not open its ports; its output:\n{svc.stop()}"]
        env = {"HEALTHCHECK_PORT": str(health), "PATH": "/usr/bin:/bin"}
        r = run(argv, env=env, timeout=timeout)
        if r.returncode != 0:
            problems.append(f"HEALTHCHECK fails against the running service: {r.returncode} {r.stderr.strip()}")
    finally:
        svc.stop()
    try:
        r = run(argv, env={"HEALTHCHECK_PORT": str(health), "PATH": "/usr/bin:/bin"}, timeout=timeout)
        if r.returncode == 0:
            problems.append("HEALTHCHECK passes with nothing listening")
    except subprocess.TimeoutExpired:
        problems.append(f"HEALTHCHECK takes longer than its {timeout} s time-out with nothing listening")

    # A listener that answers 503 Service Unavailable: the check must not count it healthy.
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen(4)
        port = srv.getsockname()[1]
        child = subprocess.Popen(argv, env={"HEALTHCHECK_PORT": str(port), "PATH": "/usr/bin:/bin"},
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        srv.settimeout(timeout)
        try:
            conn, _ = srv.accept()
            with conn:
                conn.settimeout(timeout)
                # The whole request first: closing on unread bytes would reset the connection
                # and the check would fail for that instead of for the status.
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                if not request.startswith(b"GET /liveness "):
                    problems.append(f"HEALTHCHECK sends {request[:40]!r}, expected GET /liveness")
                conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\n{}")
                try:
                    conn.shutdown(socket.SHUT_WR)
                    while conn.recv(4096):
                        pass
                except OSError:
                    pass  # the check hung up after its status line, unread body and all
        except socket.timeout:
            problems.append("HEALTHCHECK never connected to HEALTHCHECK_PORT")
        try:
            if child.wait(timeout=timeout) == 0:
                problems.append("HEALTHCHECK counts a 503 answer as healthy")
        except subprocess.TimeoutExpired:
            child.kill()
            problems.append("HEALTHCHECK hangs on a 503 answer")
    return problems


# --- systemd --------------------------------------------------------------------------------

def unit_settings(path):
    settings, section = {}, None
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


def systemd_problems(binary, unit=None, env_file=None):
    unit = Path(unit or DEPLOY / "systemd" / "cost.service")
    env_file = Path(env_file or DEPLOY / "systemd" / "cost.env")
    problems = []
    # The unit names the installed path; verify a copy that starts this tree's binary, so
    # systemd-analyze can check that the command exists and is executable.
    with tempfile.TemporaryDirectory() as tmp:
        copy = Path(tmp) / unit.name
        copy.write_text(re.sub(r"^ExecStart=\S+", f"ExecStart={Path(binary).resolve()}",
                               unit.read_text(), flags=re.M))
        r = run(["systemd-analyze", "verify", str(copy)])
        out = (r.stdout + r.stderr).strip()
        if r.returncode != 0 or out:
            problems.append(f"systemd-analyze verify: {out or r.returncode}")
    s = unit_settings(unit)
    def one(section, key):
        v = s.get((section, key))
        return v[-1] if v else None
    if one("Service", "ExecStart") != "/usr/local/bin/cost":
        problems.append(f"ExecStart is {one('Service', 'ExecStart')}, expected /usr/local/bin/cost")
    if one("Service", "Restart") != "always":
        problems.append(f"Restart is {one('Service', 'Restart')}, expected always (a failed "
                        f"start-up exits 1 like the stop on SIGTERM that SuccessExitStatus calls clean)")
    if not one("Service", "RestartSec"):
        problems.append("no RestartSec: a failing start is retried at once, again and again")
    if not one("Unit", "StartLimitIntervalSec") or not one("Unit", "StartLimitBurst"):
        problems.append("no start limit (StartLimitIntervalSec and StartLimitBurst in [Unit])")
    problems += restart_problems(binary, s)
    if one("Service", "DynamicUser") != "yes" and one("Service", "User") in (None, "root", "0"):
        problems.append("the service runs as root")
    ef = one("Service", "EnvironmentFile")
    if not ef or ef.lstrip("-") != "/etc/cost/cost.env":
        problems.append("no EnvironmentFile=/etc/cost/cost.env")
    if one("Install", "WantedBy") != "multi-user.target":
        problems.append("not WantedBy=multi-user.target")
    variables, problem = service_variables(binary)
    variables = set(variables)
    if problem:
        problems.append(problem)
    for line in env_file.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            key = line.split("=", 1)[0]
            if key not in variables:
                problems.append(f"{env_file.name}: {key} is not a setting of the service")
    return problems


def _statuses(settings, key):
    return {int(w) for v in settings.get(("Service", key), []) for w in v.split() if w.isdigit()}


def restarted(settings, status):
    """Whether systemd restarts the unit after the service exited with `status` by itself
    (not by systemctl stop, which is never restarted): Restart= as systemd.service(5) has it,
    for the values this unit may use."""
    restart = (settings.get(("Service", "Restart")) or ["no"])[-1]
    if status in _statuses(settings, "RestartPreventExitStatus"):
        return False
    clean = status == 0 or status in _statuses(settings, "SuccessExitStatus")
    return restart == "always" or (restart == "on-failure" and not clean)


def _exit_status(binary, env, timeout=30):
    svc = Service(binary, env)
    try:
        return svc.proc.wait(timeout=timeout), None
    except subprocess.TimeoutExpired:
        return None, svc.stop()


def restart_problems(binary, settings):
    """Runs the binary through the ways it ends and checks what the unit makes of each: a
    start-up that fails on a fault that may pass (a price list not there yet, a port still
    taken) is restarted, a refused setting (status 2, the same on every start) is not, and
    the stop on SIGTERM counts as clean."""
    problems = []
    dead = {"CLICKHOUSE_HOST": "127.0.0.1", "CLICKHOUSE_PORT": str(free_port())}
    with tempfile.TemporaryDirectory() as tmp, socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        cases = [
            ("a price list that is not there", {"COST_PRICE_LIST": f"{tmp}/prices.json"}, True),
            ("a port that is taken", {"PORT": str(taken.getsockname()[1])}, True),
            ("a refused setting", {"COLLECTOR_ENABLED": "flase"}, False),
        ]
        for case, env, restart in cases:
            status, output = _exit_status(binary, {**dead, **env})
            if status is None:
                problems.append(f"{case}: the service did not exit:\n{output}")
            elif restarted(settings, status) != restart:
                problems.append(f"{case}: the service exits {status}, which the unit "
                                f"{'does not restart' if restart else 'restarts'}")
    svc = Service(binary, dead)
    if not svc.wait_ready():
        problems.append(f"the service did not open its ports:\n{svc.stop()}")
    else:
        svc.stop()
        status = svc.proc.returncode
        if status != 0 and status not in _statuses(settings, "SuccessExitStatus"):
            problems.append(f"the stop on SIGTERM exits {status}, which SuccessExitStatus does not "
                            f"count as clean: systemctl stop would leave the unit failed")
    return problems


def syscall_groups():
    r = run(["systemd-analyze", "syscall-filter"])
    groups, cur = {}, None
    for line in r.stdout.splitlines():
        if line.startswith("@"):
            cur = line.strip()
            groups[cur] = []
        elif cur and line.strip() and not line.strip().startswith("#"):
            groups[cur].append(line.strip())
    return groups


def expand_filter(items, groups):
    out = set()
    for it in items:
        if it.startswith("@"):
            out |= expand_filter(groups.get(it, []), groups)
        else:
            out.add(it)
    return out


def allowed_syscalls(unit, groups):
    """The set a unit's SystemCallFilter= lines allow, in order: the first allow list sets
    the set, "~" lines remove from it, later allow lines add to it."""
    allowed = None
    for value in unit_settings(unit).get(("Service", "SystemCallFilter"), []):
        deny = value.startswith("~")
        items = value.lstrip("~").split()
        calls = expand_filter(items, groups)
        if allowed is None:
            allowed = None if deny else set(calls)
            if deny:
                raise CannotRun("a unit whose filter starts with a deny list is not handled")
        elif deny:
            allowed -= calls
        else:
            allowed |= calls
    return allowed


def strace_syscalls(trace):
    calls = set()
    for line in trace.splitlines():
        m = re.match(r"^\d+\s+(?:<\.\.\. )?([a-z_][a-z0-9_]*)(?:\(| resumed>)", line)
        if m:
            calls.add(m.group(1))
    return calls


class ThrowawayClickHouse:
    """scripts/clickhouse-throwaway in a temporary folder, stopped by its pid."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="cost-lint-ch-")
        r = run([str(ROOT / "scripts" / "clickhouse-throwaway"), "start", self.dir, "UTC"], timeout=60)
        if r.returncode != 0:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise CannotRun(f"no throwaway ClickHouse: {r.stderr.strip()}")
        self.port = int(re.search(r"tcp_port=(\d+)", r.stdout).group(1))

    def client(self, sql):
        r = run(["clickhouse-client", "--port", str(self.port), "--multiquery", "-q", sql], timeout=60)
        if r.returncode != 0:
            raise CannotRun(f"clickhouse-client: {r.stderr.strip()}")
        return r.stdout

    def close(self):
        run([str(ROOT / "scripts" / "clickhouse-throwaway"), "stop", self.dir], timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


def _wait_log(svc, text, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        svc.log.seek(0)
        if text in svc.log.read().decode(errors="replace"):
            return True
        if svc.proc.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def syscall_problems(binary, unit=None):
    """Runs the service under strace through a short life against a real ClickHouse (start-
    up with table creation, one collection, every kind of answer, the stop on SIGTERM) and
    reports every system call it made that the unit's filter would refuse."""
    unit = Path(unit or DEPLOY / "systemd" / "cost.service")
    if not shutil.which("strace"):
        raise CannotRun("strace is not installed")
    allowed = allowed_syscalls(unit, syscall_groups())
    if allowed is None:
        return ["the unit sets no SystemCallFilter"]
    ch = ThrowawayClickHouse()
    try:
        ch.client("CREATE DATABASE fleet; "
                  "CREATE TABLE fleet.vehicle_signal (VIN String, timestamp DateTime) "
                  "ENGINE = MergeTree() ORDER BY (VIN, timestamp); "
                  "INSERT INTO fleet.vehicle_signal SELECT concat('VIN', toString(number % 7)), now() "
                  "FROM system.numbers LIMIT 50")
        env = {"CLICKHOUSE_HOST": "127.0.0.1", "CLICKHOUSE_PORT": str(ch.port),
               "REMOTE_CLICKHOUSE_HOST": "127.0.0.1", "REMOTE_CLICKHOUSE_PORT": str(ch.port),
               "REMOTE_CLICKHOUSE_DB": "fleet", "COLLECTOR_INTERVAL_MINUTES": "1",
               "HEALTH_CHECK_STORES": "true"}
        with tempfile.TemporaryDirectory() as tmp:
            trace = Path(tmp) / "trace"
            svc = Service(binary, env, wrapper=("strace", "-f", "-qq", "-o", str(trace)))
            try:
                if not svc.wait_ready(timeout=60):
                    return [f"the service did not come up under strace:\n{svc.stop()}"]
                if not _wait_log(svc, "Collected and stored cost metrics", 60):
                    return [f"no collection under strace:\n{svc.stop()}"]
                for port, path in ((svc.health, "/liveness"), (svc.health, "/readiness"),
                                   (svc.health, "/metrics"), (svc.api, "/cost/fleet"),
                                   (svc.api, "/cost/vin/VIN1"), (svc.api, "/cost/summary"),
                                   (svc.api, "/cost/comparison"), (svc.api, "/nothing")):
                    try:
                        urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10).read()
                    except Exception:
                        pass  # error statuses are fine: the calls made are what counts
            finally:
                svc.stop()
            made = strace_syscalls(trace.read_text())
    finally:
        ch.close()
    if not made:
        return ["strace recorded no system call"]
    return [f"the service calls {c}, which the unit's SystemCallFilter refuses"
            for c in sorted(made - allowed)]


# --- OpenAPI --------------------------------------------------------------------------------

def openapi_problems(path=None, config=None):
    path = Path(path or ROOT / "docs" / "openapi.yaml")
    config = Path(config or ROOT / "docs" / "redocly.yaml")
    redocly = NODE_MODULES / ".bin" / "redocly"
    if not redocly.exists():
        raise CannotRun(f"{redocly} is missing (scripts/install-deps installs it)")
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true", NO_COLOR="1")
    r = run([str(redocly), "lint", "--config", str(config), "--format", "stylish", str(path)],
            env=env, timeout=300, cwd=str(ROOT))
    out = r.stdout + r.stderr
    problems = [l.strip() for l in out.splitlines() if re.match(r"\s*\d+:\d+\s+(error|warning)\s", l)]
    if r.returncode != 0 and not problems:
        problems.append(f"redocly lint failed ({r.returncode}): {out.strip()[-2000:]}")
    return problems


# --- the version ------------------------------------------------------------------------------

# An image reference to the service's image, with its tag.
IMAGE_TAG_RE = re.compile(r"(?<![\w/.-])cost:([0-9][\w.+-]*[\w+])")


def project_version(cmake=ROOT / "CMakeLists.txt"):
    m = re.search(r"^project\(cost\b[^)]*\bVERSION\s+(\S+?)[\s)]", Path(cmake).read_text(), re.M)
    return m.group(1) if m else None


def version_problems(binary=None, root=ROOT):
    """Every place that states the service's version states the project's: the binary's
    --version, the image's label and every cost:TAG in the Dockerfile, the manifests and the
    README, and docs/openapi.yaml's info.version."""
    import yaml

    root = Path(root)
    version = project_version(root / "CMakeLists.txt")
    if not version:
        return ["CMakeLists.txt: project(cost VERSION ...) gives no version"]
    problems = []
    if binary:
        r = run([str(binary), "--version"], timeout=10)
        m = re.match(r"cost (\S+) ", r.stdout)
        if r.returncode != 0 or not m:
            problems.append(f"{Path(binary).name} --version printed {r.stdout!r} (status {r.returncode})")
        elif m.group(1) != version:
            problems.append(f"{Path(binary).name} --version says {m.group(1)}, the project {version}")
    dockerfile = root / "deploy" / "Dockerfile"
    label = re.search(r'org\.opencontainers\.image\.version="([^"]*)"', dockerfile.read_text())
    if not label:
        problems.append("deploy/Dockerfile: no org.opencontainers.image.version label")
    elif label.group(1) != version:
        problems.append(f"deploy/Dockerfile: label version {label.group(1)}, the project {version}")
    files = [dockerfile, root / "README.md", *sorted((root / "deploy" / "kubernetes").rglob("*.yaml"))]
    for f in files:
        for n, line in enumerate(f.read_text().splitlines(), 1):
            for tag in IMAGE_TAG_RE.findall(line):
                if tag != version:
                    problems.append(f"{f.relative_to(root)}:{n}: image cost:{tag}, the project {version}")
    openapi = yaml.safe_load((root / "docs" / "openapi.yaml").read_text())
    stated = str(openapi.get("info", {}).get("version"))
    if stated != version:
        problems.append(f"docs/openapi.yaml: info.version {stated}, the project {version}")
    return problems


# --- command line ---------------------------------------------------------------------------

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("check", choices=["yaml", "kubernetes", "dashboard", "dockerfile", "healthcheck",
                                      "systemd", "syscalls", "openapi", "version"])
    ap.add_argument("--binary", help="the built service (build/bin/cost)")
    ap.add_argument("--metrics", help="a scrape of /metrics to check the dashboard against")
    a = ap.parse_args(argv)
    needs_binary = {"dockerfile", "healthcheck", "systemd", "syscalls"}
    if a.check in needs_binary and not a.binary:
        ap.error(f"{a.check} needs --binary")
    try:
        if a.check == "yaml":
            problems = yaml_problems()
        elif a.check == "kubernetes":
            problems = kubernetes_problems(binary=a.binary)
        elif a.check == "dashboard":
            types = scrape_metrics(Path(a.metrics).read_text()) if a.metrics else None
            problems = dashboard_problems(metric_types=types)
        elif a.check == "dockerfile":
            problems = dockerfile_problems(binary=a.binary)
        elif a.check == "healthcheck":
            problems = healthcheck_problems(a.binary)
        elif a.check == "systemd":
            problems = systemd_problems(a.binary)
        elif a.check == "syscalls":
            problems = syscall_problems(a.binary)
        elif a.check == "version":
            problems = version_problems(binary=a.binary)
        else:
            problems = openapi_problems()
    except CannotRun as e:
        print(f"{a.check}: cannot run: {e}", file=sys.stderr)
        return 2
    for p in problems:
        print(f"{a.check}: {p}")
    print(f"{a.check}: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
