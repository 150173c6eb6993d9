'use strict';

// Pictures of maps: RGBA pixels and PNG files. With a path, each pixel in its value's colour;
// without one, coverage, with the prefix length of the pixel's largest network shaded from blue
// (large networks) to yellow (small ones); dimmer where the pixel is partly covered. Space
// without a record is dark, reserved blocks dark and hatched. A diff draws the new map faded and
// over it the pixels where something changed.

const { PNG } = require('pngjs');

const { NONE } = require('./index.js');

const BACKGROUND = [0x1b, 0x1e, 0x23];
const RESERVED_LIGHT = [0x45, 0x4b, 0x55];
const RESERVED_DARK = [0x2e, 0x33, 0x3a];
const SHALLOW = [0x2b, 0x5c, 0xff];
const DEEP = [0xff, 0xd2, 0x3f];
const CHANGES = { added: [0x3d, 0xdc, 0x84], removed: [0xff, 0x4d, 0x4d], changed: [0xff, 0xb0, 0x20] };

function rgbOf(hex) {
  return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
}

function mix(a, b, t) {
  return [0, 1, 2].map((i) => Math.round(a[i] + (b[i] - a[i]) * t));
}

function hex(rgb) {
  return `#${rgb.map((c) => c.toString(16).padStart(2, '0')).join('')}`;
}

// The colour of an empty pixel: hatched where reserved.
function emptyColour(result, i) {
  if (result.reserved[i] === 0) return BACKGROUND;
  const x = i % result.side;
  const y = (i - x) / result.side;
  return (x + y) % 4 < 2 ? RESERVED_LIGHT : RESERVED_DARK;
}

// The deepest prefix the shading tells apart: a /32 for IPv4, a /64 for IPv6.
function deepest(result) {
  return result.block.includes(':') ? 64 : 32;
}

function pixelColour(result, colours, i) {
  const coverage = result.coverage[i];
  if (coverage === 0) return emptyColour(result, i);
  let colour;
  if (result.pixels !== null) {
    colour = colours[result.pixels[i]];
  } else {
    colour = mix(SHALLOW, DEEP, Math.min(result.prefix[i] / deepest(result), 1));
  }
  return coverage === 255 ? colour : mix(emptyColour(result, i), colour, 0.35 + (0.65 * coverage) / 255);
}

// RGBA bytes, row by row. `diff` (from diffPixels) marks the changed pixels.
function rgbaOf(result, diff = null) {
  const colours = result.values.map((entry) => rgbOf(entry.colour));
  const out = Buffer.alloc(result.side * result.side * 4);
  for (let i = 0; i < result.side * result.side; i++) {
    let colour = pixelColour(result, colours, i);
    if (diff !== null) {
      const kind = diff.kinds[i];
      colour = kind === 0 ? mix(BACKGROUND, colour, 0.25) : CHANGES[DIFF_KINDS[kind]];
    }
    out[4 * i] = colour[0];
    out[4 * i + 1] = colour[1];
    out[4 * i + 2] = colour[2];
    out[4 * i + 3] = 255;
  }
  return out;
}

function pngOf(result, diff = null) {
  const png = new PNG({ width: result.side, height: result.side });
  png.data = rgbaOf(result, diff);
  return PNG.sync.write(png);
}

// 0 unchanged, then these, as diffPixels numbers them.
const DIFF_KINDS = [null, 'added', 'removed', 'changed'];

module.exports = { rgbaOf, pngOf, hex, DIFF_KINDS, CHANGES, SHALLOW, DEEP, BACKGROUND, deepest };
