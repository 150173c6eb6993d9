'use strict';

// The documentation, checked as a reader would use it: README.md and docs/*.md.
// - A fenced block whose info string is `js run` (or `mjs run`) runs with Node as a CommonJS
//   file (an ES module), in a fresh folder holding sample.mmdb (a copy of sample/sample.mmdb),
//   where require('ipdex') and every other export of package.json load this checkout. If the
//   next fenced block is `text output`, the example's standard output must equal it (trailing
//   white space ignored); either way it must exit 0, and end by itself.
// - A `console run` block holds lines starting with `$ `, run one after the other by bash in
//   such a folder with `ipdex` on PATH; the lines after a command up to the next `$ ` line are
//   its standard output. A command shown with no output must exit 0.
// - Every relative link and #anchor (GitHub's heading slugs) resolves, to a file the package
//   ships.
// - Every export of each type file that package.json "exports" names is named in a heading of
//   a page in docs/.
// - `ipdex --help` and each command's --help end by pointing to a page that exists.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');
const DOCS = path.join(ROOT, 'docs');
const EXAMPLE_TIMEOUT_MS = 60_000;

function pages() {
  const docs = fs.existsSync(DOCS) ? fs.readdirSync(DOCS).filter((name) => name.endsWith('.md')).sort() : [];
  return [path.join(ROOT, 'README.md'), ...docs.map((name) => path.join(DOCS, name))];
}

const where = (file, line) => `${path.relative(ROOT, file)}:${line}`;

// A page's fenced blocks ({ info, body, line }) and its lines outside them ({ text, line }).
function parsePage(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const blocks = [];
  const prose = [];
  let open = null;
  lines.forEach((text, index) => {
    const line = index + 1;
    const fence = /^(\s*)(`{3,}|~{3,})\s*(.*?)\s*$/.exec(text);
    if (open) {
      if (fence && fence[2][0] === open.marker[0] && fence[2].length >= open.marker.length && fence[3] === '') {
        blocks.push({ info: open.info, body: open.body.join('\n'), line: open.line });
        open = null;
      } else {
        open.body.push(text.startsWith(open.indent) ? text.slice(open.indent.length) : text.trimStart());
      }
    } else if (fence) {
      open = { indent: fence[1], marker: fence[2], info: fence[3], body: [], line };
    } else {
      prose.push({ text, line });
    }
  });
  return { blocks, prose };
}

// GitHub's anchor of a heading: its text as rendered, lower-cased, without punctuation, each
// space a hyphen; a repeated one gets -1, -2, ...
function slugger() {
  const seen = new Map();
  return (heading) => {
    const text = heading
      .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/<[^>]+>/g, '')
      .replace(/[`*]/g, '');
    const base = text.toLowerCase().trim().replace(/[^\p{L}\p{M}\p{N}\p{Pc} -]/gu, '').replace(/ /g, '-');
    const count = seen.get(base) ?? 0;
    seen.set(base, count + 1);
    return count === 0 ? base : `${base}-${count}`;
  };
}

function headingsOf(prose) {
  return prose.map(({ text }) => /^#{1,6}\s+(.*?)(?:\s+#+)?\s*$/.exec(text)?.[1]).filter((h) => h !== undefined);
}

function anchorsOf(file) {
  const { prose } = parsePage(file);
  const slug = slugger();
  const anchors = new Set(headingsOf(prose).map(slug));
  for (const { text } of prose) for (const m of text.matchAll(/<a\s+(?:id|name)="([^"]+)"/g)) anchors.add(m[1]);
  return anchors;
}

// Link targets of prose lines (inline code left out): [text](target), ![alt](target),
// reference definitions and <img src>.
function linksOf(prose) {
  const links = [];
  for (const { text, line } of prose) {
    const bare = text.replace(/(`+)[^`]*?\1/g, '');
    for (const m of bare.matchAll(/\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g)) links.push({ target: m[1], line });
    for (const m of bare.matchAll(/^\s*\[[^\]]+\]:\s*(\S+)/g)) links.push({ target: m[1], line });
    for (const m of bare.matchAll(/<img\s[^>]*src="([^"]+)"/g)) links.push({ target: m[1], line });
  }
  return links;
}

// Whether the published package holds a file (package.json "files", and what npm always adds),
// so that a link to it works in an installed copy too.
function packaged(file) {
  const relative = path.relative(ROOT, file).split(path.sep).join('/');
  const files = require('../package.json').files;
  return ['README.md', 'package.json'].includes(relative) || files.some((entry) => (entry.endsWith('/') ? relative.startsWith(entry) : relative === entry));
}

function brokenLinks() {
  const problems = [];
  const anchorCache = new Map();
  const anchors = (file) => {
    if (!anchorCache.has(file)) anchorCache.set(file, anchorsOf(file));
    return anchorCache.get(file);
  };
  for (const page of pages()) {
    for (const { target, line } of linksOf(parsePage(page).prose)) {
      if (/^[a-z][a-z0-9+.-]*:/i.test(target) || target.startsWith('//')) continue;
      const [pathPart, anchor] = target.split('#');
      const file = pathPart === '' ? page : path.resolve(path.dirname(page), decodeURIComponent(pathPart));
      if (!fs.existsSync(file)) {
        problems.push(`${where(page, line)}: ${target}: no such file`);
      } else if (!packaged(file)) {
        problems.push(`${where(page, line)}: ${target}: not in the package (package.json "files"), so dead in an installed copy`);
      } else if (anchor !== undefined && file.endsWith('.md') && !anchors(file).has(decodeURIComponent(anchor))) {
        problems.push(`${where(page, line)}: ${target}: no heading #${anchor} in ${path.relative(ROOT, file)}`);
      }
    }
  }
  return problems;
}

// Exported names of a type file, following `export * from './x'`.
function exportsOfTypeFile(file, seen = new Set()) {
  if (seen.has(file)) return [];
  seen.add(file);
  const text = fs.readFileSync(file, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '');
  const names = [];
  const declared = /^\s*export\s+(?:declare\s+)?(?:abstract\s+)?(?:function|class|interface|type|const|let|var|enum|namespace)\s+([A-Za-z_$][\w$]*)/gm;
  for (const m of text.matchAll(declared)) names.push(m[1]);
  for (const m of text.matchAll(/^\s*export\s+(?:type\s+)?\{([^}]*)\}/gm)) {
    for (const part of m[1].split(',').map((p) => p.trim()).filter(Boolean)) names.push(part.split(/\s+as\s+/).pop().replace(/^type\s+/, ''));
  }
  for (const m of text.matchAll(/^\s*export\s+\*\s+from\s+['"](\.[^'"]+)['"]/gm)) {
    const target = path.resolve(path.dirname(file), m[1]);
    const candidates = [target, `${target}.d.ts`, target.replace(/\.m?js$/, '.d.ts')];
    const found = candidates.find((c) => fs.existsSync(c) && fs.statSync(c).isFile());
    if (found) names.push(...exportsOfTypeFile(found, seen));
  }
  return [...new Set(names)];
}

function typeFiles() {
  const files = new Set();
  const visit = (value, key) => {
    if (typeof value === 'string') {
      if (key === 'types') files.add(path.join(ROOT, value));
    } else if (value && typeof value === 'object') {
      for (const [k, v] of Object.entries(value)) visit(v, k);
    }
  };
  visit(require('../package.json').exports, '');
  return [...files];
}

function undocumentedExports() {
  const headings = pages()
    .filter((page) => page.startsWith(DOCS))
    .flatMap((page) => headingsOf(parsePage(page).prose));
  const missing = [];
  for (const file of typeFiles()) {
    for (const name of exportsOfTypeFile(file)) {
      const word = new RegExp(`(?<![\\w$])${name.replace(/\$/g, '\\$')}(?![\\w$])`);
      if (!headings.some((h) => word.test(h))) missing.push(`${path.relative(ROOT, file)}: ${name}`);
    }
  }
  return missing;
}

// The runnable examples of every page, each with what it must print (null: not compared).
function examples() {
  const list = [];
  for (const page of pages()) {
    const { blocks } = parsePage(page);
    blocks.forEach((block, index) => {
      const kind = { 'js run': 'cjs', 'mjs run': 'mjs', 'console run': 'console' }[block.info];
      if (!kind) return;
      const next = blocks[index + 1];
      const output = kind !== 'console' && next?.info === 'text output' ? next.body : null;
      list.push({ kind, source: block.body, output, at: where(page, block.line) });
    });
  }
  return list;
}

const normalize = (text) => text.split('\n').map((line) => line.trimEnd()).join('\n').replace(/\n+$/, '');

function run(command, args, cwd, env, input) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { cwd, env, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), EXAMPLE_TIMEOUT_MS);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

// A folder for one example inside `root`, whose node_modules/ipdex is this checkout.
function exampleFolder(root, index) {
  const folder = path.join(root, `example-${index}`);
  fs.mkdirSync(folder);
  fs.copyFileSync(path.join(ROOT, 'sample', 'sample.mmdb'), path.join(folder, 'sample.mmdb'));
  return folder;
}

const failure = (at, what, result) =>
  `${at}: ${what}${result.signal ? ` (killed by ${result.signal}: an example must end by itself)` : ` (exit ${result.status})`}\n${result.stderr.trim()}`;

async function runExample(example, folder, env) {
  if (example.kind !== 'console') {
    const file = path.join(folder, example.kind === 'mjs' ? 'example.mjs' : 'example.js');
    fs.writeFileSync(file, example.source);
    const result = await run(process.execPath, [file], folder, env);
    if (result.status !== 0) return [failure(example.at, 'the example failed', result)];
    if (example.output !== null && normalize(result.stdout) !== normalize(example.output)) {
      return [`${example.at}: the output differs from the page's\n--- shown\n${normalize(example.output)}\n--- printed\n${normalize(result.stdout)}`];
    }
    return [];
  }
  const commands = [];
  for (const line of example.source.split('\n')) {
    if (line.startsWith('$ ')) commands.push({ command: line.slice(2), output: [] });
    else if (commands.length > 0) commands.at(-1).output.push(line);
  }
  if (commands.length === 0) return [`${example.at}: a console block without a "$ " command`];
  for (const { command, output } of commands) {
    const result = await run('bash', ['-c', command], folder, env);
    const shown = normalize(output.join('\n'));
    if (shown === '') {
      if (result.status !== 0) return [failure(example.at, `$ ${command} failed`, result)];
    } else if (normalize(result.stdout) !== shown) {
      return [`${example.at}: $ ${command}: the output differs from the page's\n--- shown\n${shown}\n--- printed\n${normalize(result.stdout)}\n${result.stderr.trim()}`];
    }
  }
  return [];
}

async function failingExamples() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ipdex-docs-'));
  try {
    fs.mkdirSync(path.join(root, 'node_modules'));
    fs.symlinkSync(ROOT, path.join(root, 'node_modules', 'ipdex'), 'dir');
    const bin = path.join(root, 'bin');
    fs.mkdirSync(bin);
    fs.symlinkSync(path.join(ROOT, 'bin', 'ipdex.js'), path.join(bin, 'ipdex'));
    const env = { ...process.env, PATH: [bin, path.dirname(process.execPath), process.env.PATH].join(path.delimiter) };
    delete env.NODE_OPTIONS;
    delete env.NODE_TEST_CONTEXT;
    const list = examples();
    const problems = [];
    let next = 0;
    const worker = async () => {
      while (next < list.length) {
        const index = next++;
        problems.push(...(await runExample(list[index], exampleFolder(root, index), env)));
      }
    };
    const parallel = Math.max(1, Math.min(8, os.availableParallelism?.() ?? os.cpus().length));
    await Promise.all(Array.from({ length: parallel }, worker));
    return { count: list.length, problems };
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

// The commands `ipdex --help` lists.
function commandNames(mainHelp) {
  const section = mainHelp.split(/^Commands:$/m)[1] ?? '';
  return [...section.split(/\n\n/)[0].matchAll(/^ {2}(\S+)\s/gm)].map((m) => m[1]);
}

function helpWithoutPointer() {
  const ipdex = (args) => spawnSync(process.execPath, [path.join(ROOT, 'bin', 'ipdex.js'), ...args], { encoding: 'utf8' });
  const main = ipdex(['--help']).stdout;
  const problems = [];
  for (const args of [['--help'], ...commandNames(main).map((name) => [name, '--help'])]) {
    const text = ipdex(args).stdout;
    const pointer = /^Documentation: (\S+?)(?:#(\S+))?$/m.exec(text.trimEnd().split('\n').at(-1));
    const shown = `ipdex ${args.join(' ')}`;
    if (!pointer) {
      problems.push(`${shown}: its last line does not point to a page ("Documentation: FILE#ANCHOR")`);
    } else if (!fs.existsSync(pointer[1]) || (pointer[2] && !anchorsOf(pointer[1]).has(pointer[2]))) {
      problems.push(`${shown}: ${pointer[0]} leads nowhere`);
    }
  }
  return problems;
}

test('every runnable example of the pages runs and prints what the page shows', async () => {
  const { count, problems } = await failingExamples();
  assert.ok(count > 0, 'the pages hold runnable examples');
  assert.deepEqual(problems, []);
});

test('every relative link and anchor of the pages resolves', () => {
  assert.deepEqual(brokenLinks(), []);
});

test('every export of the package types is named in a heading of docs/', () => {
  assert.ok(typeFiles().length > 0);
  assert.deepEqual(undocumentedExports(), []);
});

test('ipdex --help and each command\'s --help point to their page', () => {
  assert.deepEqual(helpWithoutPointer(), []);
});

