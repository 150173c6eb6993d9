'use strict';

// The bench's table as an SVG chart: one group of horizontal bars per database and address list,
// one bar per ratio (a member against what it is measured against), on a logarithmic axis with
// the line of parity (1: as fast as the reference) and each ratio's goal where it has one (a red
// line across its bar, its value beside the bar's).
// With several runtimes a bar stands at the median of their ratios and a whisker spans the
// lowest to the highest. Plain SVG: no script, no external font or style, so that any renderer
// (a browser, GitHub's image view) draws it as it is.
//
// `node bench/chart.js RUN.jsonl OUT.svg` draws the lines of a `npm run bench -- --json` run
// (under one runtime or several).

const fs = require('node:fs');
const { ratioRows, median } = require('./across-runtimes');

// One colour a series (the table has twelve); none of them the goals' red.
const PALETTE = [
  '#4e79a7', '#f28e2b', '#59a14f', '#b07aa1', '#76b7b2', '#edc948',
  '#9c755f', '#ff9da7', '#bab0ac', '#bcbd22', '#1f3b73', '#17becf',
];
const GOAL = '#d62728';
const WIDTH = 960;
const LABEL_WIDTH = 270;
const BAR = 9;
const BAR_GAP = 2;
const GROUP_GAP = 18;
const TICKS = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100];

function escapeXml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

const fixed = (n) => Number(n.toFixed(1));

// A case's label ("kind of records (which database), address list") on up to three lines.
function caseLines(label) {
  const cut = label.lastIndexOf(', ');
  const [database, list] = cut < 0 ? [label, ''] : [label.slice(0, cut), label.slice(cut + 2)];
  const inner = /^(.*) \((.*)\)$/.exec(database);
  return [...(inner ? [inner[1], inner[2]] : [database]), list].filter(Boolean);
}

// `rows`: [{ case, name, against, values: [ratio, ...], target? }] in the table's order (values
// are the runtimes' ratios; missing ones are left out). `title` and `note` head the chart.
function tableChart(rows, { title = 'ipdex bench: ratios', note = '' } = {}) {
  const drawn = rows
    .map((row) => ({ ...row, values: row.values.filter((v) => Number.isFinite(v) && v > 0) }))
    .filter((row) => row.values.length > 0);
  // A measurement whose name holds its arguments (getPath(['country_code'])) is one series
  // across databases whatever the arguments.
  const seriesOf = (row) => `${row.name.replace(/\(\[[^\]]*\]\)/g, '([…])')} / ${row.against}`;
  const series = [...new Set(drawn.map(seriesOf))];
  const colour = (row) => PALETTE[series.indexOf(seriesOf(row)) % PALETTE.length];
  const cases = [...new Set(drawn.map((row) => row.case))];

  const all = drawn.flatMap((row) => [...row.values, ...(row.target ? [row.target] : [])]);
  const low = TICKS.findLast((t) => t <= Math.min(1, ...all)) ?? TICKS[0];
  const high = TICKS.find((t) => t > low && t >= Math.max(1, ...all)) ?? TICKS.at(-1);
  const plotLeft = LABEL_WIDTH;
  const plotRight = WIDTH - 50;
  const x = (v) => fixed(plotLeft + ((Math.log(v) - Math.log(low)) / (Math.log(high) - Math.log(low))) * (plotRight - plotLeft));

  const legendColumns = 2;
  const legendRows = Math.ceil(series.length / legendColumns);
  const top = 40 + (note ? 16 : 0) + legendRows * 16 + 24;
  const parts = [];
  let y = top;
  for (const label of cases) {
    const inGroup = drawn.filter((row) => row.case === label);
    const height = inGroup.length * (BAR + BAR_GAP) - BAR_GAP;
    const lines = caseLines(label);
    const first = y + height / 2 - ((lines.length - 1) * 13) / 2 + 4;
    lines.forEach((text, i) => {
      const style = i === 0 ? 'font-weight="bold"' : 'fill="#555"';
      parts.push(`<text x="${plotLeft - 8}" y="${fixed(first + i * 13)}" text-anchor="end" ${style}>${escapeXml(text)}</text>`);
    });
    inGroup.forEach((row, index) => {
      const top = y + index * (BAR + BAR_GAP);
      const mid = median(row.values);
      const lowest = Math.min(...row.values);
      const highest = Math.max(...row.values);
      const tip = `${row.name} / ${row.against}: ${row.values.map((v) => v.toFixed(2)).join(', ')}`;
      parts.push(
        `<rect x="${x(low)}" y="${top}" width="${fixed(x(mid) - x(low))}" height="${BAR}" fill="${colour(row)}"><title>${escapeXml(tip)}</title></rect>`,
      );
      if (highest > lowest) {
        const wy = top + BAR / 2;
        parts.push(`<path d="M${x(lowest)} ${wy}H${x(highest)}M${x(lowest)} ${wy - 3}v6M${x(highest)} ${wy - 3}v6" stroke="#222" fill="none"/>`);
      }
      if (row.target) parts.push(`<path d="M${x(row.target)} ${top - 2}v${BAR + 4}" stroke="${GOAL}" stroke-width="2.5"/>`);
      const value = `<tspan fill="#333">${mid.toFixed(2)}</tspan>${row.target ? `<tspan dx="4" fill="${GOAL}">goal ${row.target}</tspan>` : ''}`;
      parts.push(`<text x="${fixed(x(Math.max(highest, row.target ?? 0)) + 4)}" y="${top + BAR - 1}" font-size="9">${value}</text>`);
    });
    y += height + GROUP_GAP;
  }
  const bottom = y - GROUP_GAP + 6;

  const grid = TICKS.filter((t) => t >= low && t <= high).map((t) => {
    const stroke = t === 1 ? 'stroke="#000" stroke-width="1.5"' : 'stroke="#ddd"';
    return `<path d="M${x(t)} ${top - 6}V${bottom}" ${stroke}/><text x="${x(t)}" y="${bottom + 14}" text-anchor="middle">${t}</text>`;
  });
  const legend = series.map((name, i) => {
    const lx = 20 + (i % legendColumns) * 460;
    const ly = 40 + (note ? 16 : 0) + Math.floor(i / legendColumns) * 16;
    return `<rect x="${lx}" y="${ly}" width="10" height="10" fill="${PALETTE[i % PALETTE.length]}"/><text x="${lx + 15}" y="${ly + 9}">${escapeXml(name)}</text>`;
  });
  const hasTargets = drawn.some((row) => row.target);
  const captions = [
    'ratio, logarithmic: the black line at 1 is parity with the reference',
    ...(hasTargets ? ['a red line across a bar is its goal: a ratio to reach at least'] : []),
    ...(drawn.some((r) => r.values.length > 1) ? ['bar at the median of the runtimes, whisker from the lowest to the highest'] : []),
  ];
  const height = bottom + 22 + captions.length * 14;
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${WIDTH}" height="${height}" viewBox="0 0 ${WIDTH} ${height}" font-family="sans-serif" font-size="11">`,
    `<rect width="100%" height="100%" fill="#fff"/>`,
    `<text x="20" y="22" font-size="15" font-weight="bold">${escapeXml(title)}</text>`,
    note ? `<text x="20" y="40" fill="#555">${escapeXml(note)}</text>` : '',
    ...legend,
    ...grid,
    ...parts,
    ...captions.map((text, i) => `<text x="${plotLeft}" y="${bottom + 30 + i * 14}" fill="#555">${escapeXml(text)}</text>`),
    '</svg>\n',
  ]
    .filter(Boolean)
    .join('\n');
}

// Chart rows from runs of the bench's JSON lines ([{ label, lines }], one per runtime). A use of
// the record after get (a read, JSON.stringify) is drawn against the same use after JSON.parse
// only: against get alone it is the use's own cost, which the printed table gives.
function chartRows(runs) {
  return ratioRows(runs)
    .filter((row) => !(row.name.startsWith('get, then ') && row.against === 'get'))
    .map((row) => ({ ...row, values: [...row.values.values()] }));
}

// Runs from the lines of a --json run: lines carry their runtime, or follow its `runtime` line.
// Lines that are no JSON object (the header `npm run` prints on standard output) are left out.
function runsOfJsonLines(text) {
  const runs = new Map();
  let current = '';
  const objects = text.split('\n').filter((l) => l.trimStart().startsWith('{'));
  for (const line of objects.map((l) => JSON.parse(l))) {
    if (line.name === 'runtime' && !line.case) current = line.runtime;
    const label = line.runtime ?? current;
    if (!runs.has(label)) runs.set(label, { label, lines: [] });
    runs.get(label).lines.push(line);
  }
  return [...runs.values()];
}

function writeTableChart(file, runs, note) {
  const labels = runs.map(({ label }) => label).join(', ');
  const svg = tableChart(chartRows(runs), { title: `ipdex bench: ratios under ${labels}`, note });
  fs.writeFileSync(`${file}.tmp`, svg);
  fs.renameSync(`${file}.tmp`, file);
}

module.exports = { tableChart, chartRows, runsOfJsonLines, writeTableChart };

if (require.main === module) {
  const [input, output, ...note] = process.argv.slice(2);
  if (!input || !output) {
    console.error('usage: node bench/chart.js RUN.jsonl OUT.svg [NOTE...]');
    process.exit(2);
  }
  writeTableChart(output, runsOfJsonLines(fs.readFileSync(input, 'utf8')), note.join(' '));
  console.log(`chart: ${output}`);
}
