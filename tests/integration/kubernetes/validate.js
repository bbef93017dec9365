// Validates Kubernetes manifests against the API schemas of the
// kubernetes-models package, with no cluster: every document of every file
// named on the command line. Prints one JSON line per document
// ({file, index, kind, name, error}) and exits 1 when any is invalid.
"use strict";

const fs = require("fs");
const yaml = require("js-yaml");

// apiVersion "v1" is the core group; "apps/v1" is group apps, version v1.
function model(apiVersion, kind) {
  if (typeof apiVersion !== "string" || typeof kind !== "string" ||
      !/^[A-Za-z0-9.]+(\/[a-z0-9]+)?$/.test(apiVersion) || !/^[A-Za-z]+$/.test(kind)) {
    throw new Error("apiVersion and kind must be set");
  }
  try {
    return require("kubernetes-models/" + apiVersion + "/" + kind)[kind];
  } catch (e) {
    throw new Error("unknown kind " + kind + " in " + apiVersion);
  }
}

let failed = false;
for (const file of process.argv.slice(2)) {
  let docs;
  try {
    docs = yaml.loadAll(fs.readFileSync(file, "utf8"));
  } catch (e) {
    console.log(JSON.stringify({ file, index: 0, kind: null, name: null, error: String(e.message) }));
    failed = true;
    continue;
  }
  docs.forEach((doc, index) => {
    if (doc === null || doc === undefined) {
      return;
    }
    const out = { file, index, kind: doc.kind, name: doc.metadata && doc.metadata.name, error: null };
    try {
      const Model = model(doc.apiVersion, doc.kind);
      new Model(doc).validate();
    } catch (e) {
      out.error = String(e.message || e);
      failed = true;
    }
    console.log(JSON.stringify(out));
  });
}
process.exit(failed ? 1 : 0);
