// Builds the extension, like `build-labextension`, into the folder given as
// the second argument instead of package.json's outputDir (which the built
// package.json keeps): the check of the committed build (tools/labextension.py)
// rebuilds into a temporary folder from this very source folder, as module
// ids and content hashes follow the source paths.
// Usage: node build.js CORE_PATH [OUTPUT_DIR]
"use strict";
const path = require("path");
const webpack = require("webpack");
const generateConfig = require("@jupyterlab/builder/lib/extensionConfig").default;

const [corePath, outputDir] = process.argv.slice(2);
if (!corePath) {
  console.error("usage: node build.js CORE_PATH [OUTPUT_DIR]");
  process.exit(2);
}
if (outputDir) {
  // The builder reads the manifest through require, and so gets this object.
  const manifest = require(path.join(__dirname, "package.json"));
  manifest.jupyterlab.outputDir = path.relative(__dirname, path.resolve(outputDir));
}
const config = generateConfig({
  packagePath: __dirname,
  corePath: path.resolve(corePath),
  mode: "production",
});
// Deterministic ids hash module identifiers, and the federation container's
// holds the absolute path of the module it exposes: named ids are the same
// wherever the tree is.
for (const each of [].concat(config)) {
  each.optimization = { ...each.optimization, moduleIds: "named" };
}
webpack(config).run((err, stats) => {
  if (err || stats.hasErrors()) {
    console.error(err ? err.stack || err : stats.toString("errors-only"));
    process.exit(1);
  }
  console.log(stats.toString("errors-warnings"));
});
