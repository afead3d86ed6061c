// Validates Kubernetes objects against the API's published schemas (the kubernetes-models
// package, generated from the API's OpenAPI definitions): types, required fields, enums.
// Reads a JSON array of {"name", "object"} on standard input and writes a JSON array of
// problem texts; exits 0 either way unless it cannot run at all.
//
//   node kubernetes-validate.mjs NODE_MODULES_DIR < objects.json
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.argv[2];
if (!modules) {
  console.error("usage: node kubernetes-validate.mjs NODE_MODULES_DIR < objects.json");
  process.exit(2);
}

// Packages of the models of custom resources, by API group.
const crdPackages = { "monitoring.coreos.com": join("@kubernetes-models", "prometheus-operator") };

// "apps/v1" + "Deployment" -> kubernetes-models/apps/v1/Deployment.js; the core group
// ("v1") has no group folder; a custom resource's group is a folder of its own package.
function modelPath(apiVersion, kind) {
  const parts = String(apiVersion).split("/");
  const folder = parts.length === 1 ? parts[0] : join(parts[0], parts[1]);
  const pkg = crdPackages[parts.length === 1 ? "" : parts[0]] ?? "kubernetes-models";
  return join(modules, pkg, folder, `${kind}.js`);
}

const problems = [];
const objects = JSON.parse(readFileSync(0, "utf8"));
for (const { name, object } of objects) {
  const { apiVersion, kind } = object ?? {};
  let Model;
  try {
    const mod = await import(pathToFileURL(modelPath(apiVersion, kind)).href);
    Model = mod[kind];
  } catch {
    problems.push(`${name}: no schema for apiVersion ${apiVersion} kind ${kind}`);
    continue;
  }
  try {
    new Model(object).validate();
  } catch (e) {
    const detail = (e.errors ?? []).map((x) => `${x.instancePath || "/"} ${x.message}`);
    problems.push(`${name}: ${detail.length ? detail.join("; ") : e.message}`);
  }
}
process.stdout.write(JSON.stringify(problems));
