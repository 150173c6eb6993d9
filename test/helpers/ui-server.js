'use strict';

// The page's routes on a plain node:http server, with the page's own options (a map gate, a
// request timeout) that createServer does not take; `body(port, ui)` gets the page's function
// (its mapsDrawn, mapsWaiting). A gate holds each map's drawing in its thread until the test lets it go.

const http = require('node:http');

const { createHandler } = require('../../lib/http/handler.js');
const { createUi } = require('../../lib/http/ui.js');

async function servingUi(reader, options, body) {
  const ui = createUi(createHandler({ reader }), reader, options);
  const server = http.createServer(ui);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    await body(server.address().port, ui);
  } finally {
    ui.close();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
}

// A gate (see lib/http/map-worker.js): shut at first.
function mapGate() {
  const words = new Int32Array(new SharedArrayBuffer(8));
  return {
    words,
    // Resolves once `count` drawings in all have reached the gate.
    async reached(count) {
      for (let seen = Atomics.load(words, 1); seen < count; seen = Atomics.load(words, 1)) {
        await Atomics.waitAsync(words, 1, seen).value;
      }
    },
    open() {
      Atomics.store(words, 0, 1);
      Atomics.notify(words, 0);
    },
    // The thread at the gate fails as a crash would.
    fail() {
      Atomics.store(words, 0, 2);
      Atomics.notify(words, 0);
    },
    shut() {
      Atomics.store(words, 0, 0);
    },
  };
}

// Resolves once `count` requests wait for a map in `ui`.
async function mapsWaiting(ui, count) {
  while (ui.mapsWaiting < count) await new Promise((resolve) => setImmediate(resolve));
}

module.exports = { servingUi, mapGate, mapsWaiting };
