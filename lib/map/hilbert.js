'use strict';

// The Hilbert curve on a square grid of `side` pixels a side (a power of two), the same curve as
// the native pixel walk's: position d along it to the point (x, y), and back.

// The turn of a quadrant of `size` a side: mirrored when it is the lower right one, then
// transposed.
function turn(size, x, y, rx, ry) {
  if (ry !== 0) return [x, y];
  return rx === 1 ? [size - 1 - y, size - 1 - x] : [y, x];
}

function pointOf(side, d) {
  let x = 0;
  let y = 0;
  let t = d;
  for (let s = 1; s < side; s *= 2) {
    const rx = Math.floor(t / 2) & 1;
    const ry = (t ^ rx) & 1;
    [x, y] = turn(s, x, y, rx, ry);
    x += s * rx;
    y += s * ry;
    t = Math.floor(t / 4);
  }
  return [x, y];
}

function positionOf(side, px, py) {
  let x = px;
  let y = py;
  let d = 0;
  for (let s = side / 2; s >= 1; s /= 2) {
    const rx = (x & s) > 0 ? 1 : 0;
    const ry = (y & s) > 0 ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    [x, y] = turn(side, x, y, rx, ry);
  }
  return d;
}

module.exports = { pointOf, positionOf };
