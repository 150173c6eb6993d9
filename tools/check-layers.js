// Checks that every include between folders of src/ points down the layer table below: a file may
// include files of its own folder and of folders in lower layers, never of a folder in its own
// layer or above. Host-free folders also must not include node_api.h. Exits 1 naming each
// include that breaks the rule.
//
//   node tools/check-layers.js [ROOT]
'use strict';
const fs = require('node:fs');
const path = require('node:path');

// Bottom up. ARCHITECTURE.md describes each folder; this table is the one the check reads.
const LAYERS = [
  ['format'],
  ['text', 'writer'],
  ['napi'],
  ['decode'],
  ['reader'],
  ['lookup', 'metadata', 'summary'],
  ['paths'],
  ['cursor', 'map'],
  ['module'],
];
const HOST_FREE = new Set(['format', 'text', 'writer']);

function layerOf(folder) {
  return LAYERS.findIndex((folders) => folders.includes(folder));
}

// Every breach of the rule in the tree under `root`, as readable lines.
function checkLayers(root) {
  const src = path.join(root, 'src');
  const problems = [];
  for (const folder of fs.readdirSync(src, { withFileTypes: true })) {
    if (!folder.isDirectory()) continue;
    const own = layerOf(folder.name);
    if (own < 0) {
      problems.push(`src/${folder.name}/ is in no layer (add it to LAYERS in tools/check-layers.js)`);
      continue;
    }
    for (const file of fs.readdirSync(path.join(src, folder.name)).sort()) {
      if (!/\.(h|cpp)$/.test(file)) continue;
      const rel = `src/${folder.name}/${file}`;
      const lines = fs.readFileSync(path.join(src, folder.name, file), 'utf8').split('\n');
      lines.forEach((line, i) => {
        const where = `${rel}:${i + 1}`;
        if (HOST_FREE.has(folder.name) && /^\s*#\s*include\s*<node_api\.h>/.test(line)) {
          problems.push(`${where}: includes <node_api.h>, but src/${folder.name}/ is host-free`);
        }
        const match = /^\s*#\s*include\s*"([^"/]+)\/[^"]+"/.exec(line);
        if (match === null || match[1] === folder.name) return;
        const target = layerOf(match[1]);
        if (target < 0) {
          problems.push(`${where}: includes "${match[1]}/...", a folder in no layer`);
        } else if (target >= own) {
          const how = target === own ? 'sideways' : 'up';
          problems.push(
            `${where}: includes "${match[1]}/..." (layer ${target}) from layer ${own}: points ${how}`,
          );
        }
      });
    }
  }
  return problems;
}

module.exports = { LAYERS, checkLayers };

if (require.main === module) {
  const root = process.argv[2] ?? path.join(__dirname, '..');
  const problems = checkLayers(root);
  if (problems.length > 0) {
    process.stderr.write(`check-layers: ${problems.length} include(s) break the layer order:\n`);
    for (const line of problems) process.stderr.write(`  ${line}\n`);
    process.exit(1);
  }
}
