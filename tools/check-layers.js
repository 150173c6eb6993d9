// Checks that every include between folders of src/ points down the layer table below: a file may
// include files of its own folder and of folders in lower layers, never of a folder in its own
// layer or above. Host-free folders also must not include node_api.h. The JavaScript is checked
// the same way against its own table: every relative require or import between the folders of
// lib/, the package's entry files at the root and bin/. Exits 1 naming each include or require
// that breaks the rule.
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

// Bottom up, the places of the JavaScript: a folder of lib/ (with what is below it), 'lib/' for
// the files right in lib/, 'bin/', or an entry file at the root (an .mjs entry counts as its .js
// twin, which it re-exports). The entries are on top, each a thin face over what lib/ holds
// (lib/reader/ the reader's exports, lib/writer/ the writer's); nothing in lib/ requires one.
const SCRIPT_LAYERS = [
  ['lib/'],
  ['lib/writer/', 'lib/answers/', 'lib/map/'],
  ['lib/reader/'],
  ['lib/http/', 'lib/update/'],
  ['lib/cli/'],
  ['index.js', 'writer.js', 'http.js', 'update.js', 'bin/'],
];

function scriptLayerOf(place) {
  return SCRIPT_LAYERS.findIndex((places) => places.includes(place));
}

// The place of a file given relative to the root ('lib/http/handler.js' -> 'lib/http/'), or
// null for one outside lib/, bin/ and the root's scripts (package.json, say).
function placeOf(rel) {
  const parts = rel.split('/');
  if (parts[0] === 'lib') return parts.length === 2 ? 'lib/' : `lib/${parts[1]}/`;
  if (parts[0] === 'bin') return 'bin/';
  if (parts.length === 1 && /\.(c|m)?js$/.test(rel)) return rel.replace(/\.(c|m)js$/, '.js');
  return null;
}

// The scripts that the JavaScript check reads: every one in lib/ and bin/, and the root's.
function scriptFiles(root) {
  const found = [];
  const walk = (dir) => {
    if (!fs.existsSync(path.join(root, dir))) return;
    for (const entry of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
      const rel = `${dir}/${entry.name}`;
      if (entry.isDirectory()) walk(rel);
      else if (dir === 'bin' || /\.(c|m)?js$/.test(entry.name)) found.push(rel);
    }
  };
  walk('lib');
  walk('bin');
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    if (entry.isFile() && /\.(c|m)?js$/.test(entry.name)) found.push(entry.name);
  }
  return found.sort();
}

// The file under `root` that a relative specifier of `from` names, relative to the root, as
// Node resolves it (the name, with .js, or its folder's index.js); null if none is there.
function resolveScript(root, from, specifier) {
  const base = path.join(root, path.dirname(from), specifier);
  for (const candidate of [base, `${base}.js`, path.join(base, 'index.js')]) {
    if (fs.statSync(candidate, { throwIfNoEntry: false })?.isFile()) return path.relative(root, candidate).split(path.sep).join('/');
  }
  return null;
}

const REQUIRE = /(?:\brequire\s*\(|\bimport\s*\(|\bfrom)\s*['"](\.{1,2}\/[^'"]*)['"]/g;

// Every relative require or import in lib/, bin/ and the root's scripts that points up or
// sideways in SCRIPT_LAYERS, or from or to a place in no layer.
function checkScripts(root) {
  const problems = [];
  const unplaced = new Set();
  for (const rel of scriptFiles(root)) {
    const own = placeOf(rel);
    const ownLayer = scriptLayerOf(own);
    if (ownLayer < 0) {
      if (!unplaced.has(own)) problems.push(`${own} is in no layer (add it to SCRIPT_LAYERS in tools/check-layers.js)`);
      unplaced.add(own);
      continue;
    }
    const lines = fs.readFileSync(path.join(root, rel), 'utf8').split('\n');
    lines.forEach((line, i) => {
      for (const match of line.matchAll(REQUIRE)) {
        const target = resolveScript(root, rel, match[1]);
        const place = target === null ? null : placeOf(target);
        if (place === null || place === own) continue;
        const layer = scriptLayerOf(place);
        const where = `${rel}:${i + 1}: requires "${match[1]}"`;
        if (layer < 0) {
          problems.push(`${where}, in ${place}, a place in no layer`);
        } else if (layer >= ownLayer) {
          const how = layer === ownLayer ? 'sideways' : 'up';
          problems.push(`${where} (${place}, layer ${layer}) from ${own} (layer ${ownLayer}): points ${how}`);
        }
      }
    });
  }
  return problems;
}

// The breaches of the include rule in src/.
function checkSource(root) {
  const src = path.join(root, 'src');
  const problems = [];
  if (!fs.existsSync(src)) return problems;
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

// Every breach of the rules in the tree under `root`, as readable lines: src/'s, then the
// JavaScript's.
function checkLayers(root) {
  return [...checkSource(root), ...checkScripts(root)];
}

module.exports = { LAYERS, SCRIPT_LAYERS, checkLayers };

if (require.main === module) {
  const root = process.argv[2] ?? path.join(__dirname, '..');
  const problems = checkLayers(root);
  if (problems.length > 0) {
    process.stderr.write(`check-layers: ${problems.length} include(s) or require(s) break the layer order:\n`);
    for (const line of problems) process.stderr.write(`  ${line}\n`);
    process.exit(1);
  }
}
