'use strict';

// Durations and sizes as a command line writes them: "500ms", "30s", "10m", "24h", "7d" (a bare
// number is seconds); "4GiB", "100MB", "512k", or bytes.

const { invalidArg } = require('./errors.js');

const DURATION_UNITS = { ms: 1, s: 1000, m: 60_000, h: 3_600_000, d: 86_400_000 };
const SIZE_UNITS = { '': 1, b: 1, k: 1e3, kb: 1e3, kib: 1024, m: 1e6, mb: 1e6, mib: 1024 ** 2, g: 1e9, gb: 1e9, gib: 1024 ** 3, t: 1e12, tb: 1e12, tib: 1024 ** 4 };

// -> milliseconds
function parseDuration(text, name) {
  const match = /^(\d+(?:\.\d+)?)(ms|s|m|h|d)?$/.exec(String(text).trim());
  const value = match === null ? NaN : Math.round(Number(match[1]) * DURATION_UNITS[match[2] ?? 's']);
  if (!Number.isSafeInteger(value) || value < 1) throw invalidArg(`invalid ${name}: ${text} is not a duration such as 30s, 10m or 24h`);
  return value;
}

function parseSize(text, name) {
  const match = /^(\d+(?:\.\d+)?)\s*([a-z]*)$/i.exec(String(text).trim());
  const unit = match === null ? undefined : SIZE_UNITS[match[2].toLowerCase()];
  const value = unit === undefined ? NaN : Math.floor(Number(match[1]) * unit);
  if (!Number.isSafeInteger(value) || value < 1) throw invalidArg(`invalid ${name}: ${text} is not a size such as 4GiB, 100MB or 65536`);
  return value;
}

function formatSize(bytes) {
  const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${bytes} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

function formatDuration(ms) {
  for (const [unit, size] of [['d', 86_400_000], ['h', 3_600_000], ['m', 60_000], ['s', 1000]]) {
    if (ms >= size && ms % size === 0) return `${ms / size}${unit}`;
  }
  return `${ms}ms`;
}

// The longest a timer of the host waits: a longer delay fires at once (Node, Bun and Deno alike).
const LONGEST_TIMER_MS = 2 ** 31 - 1;

module.exports = { parseDuration, parseSize, formatSize, formatDuration, LONGEST_TIMER_MS };
