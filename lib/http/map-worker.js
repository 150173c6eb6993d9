'use strict';

// The thread that draws the maps of the service's page (see map-drawer.js). Each message asks
// for one map of one database, named by the serial the server's reader shared it under: the
// thread opens a reader on that very database (openSharedReader: the same bytes, not the file
// again), draws the map and its PNG, closes the reader and answers with what the page shows of
// the map. A database no reader holds any more (reloaded meanwhile) is answered `gone`, and the
// server asks again with the one it holds now. Nothing is kept between messages.

const { parentPort, workerData } = require('node:worker_threads');

// The compiled module as the package's entry loads it; this thread's own instance.
const native = require('../native.js');
const { mapUnless } = require('../map/index.js');
const { pngOf } = require('../map/render.js');

// Tests hold each drawing at a gate of their own (an Int32Array over shared memory), once its
// database is open: word 1 counts the drawings that reached it, and the drawing goes on once
// word 0 is 1; a 2 there makes the thread fail as a crash would.
const gate = workerData?.gate ?? null;

function atGate() {
  Atomics.add(gate, 1, 1);
  Atomics.notify(gate, 1);
  while (Atomics.load(gate, 0) === 0) Atomics.wait(gate, 0, 0);
  if (Atomics.load(gate, 0) === 2) throw new Error('the thread was told to fail');
}

// The answer for one map of an open reader: what the page shows of it, or the error.
function drawn(reader, { id, serial, options, legendRows }) {
  try {
    const result = mapUnless(reader, options, null);
    const png = pngOf(result);
    const { block, side, pixelBits, path: mapPath, assigned } = result;
    // What the page shows of the values: its legend's rows.
    const values = result.values.slice(0, legendRows).map(({ json, share, colour }) => ({ json, share, colour }));
    return { id, map: { serial, block, side, pixelBits, path: mapPath, assigned, values }, png };
  } catch (error) {
    return { id, error: { message: String(error?.message), code: error?.code } };
  }
}

function draw(message) {
  let reader;
  try {
    reader = native.openSharedReader(message.serial);
  } catch {
    return { id: message.id, gone: true };
  }
  try {
    if (gate !== null) atGate();
    return drawn(reader, message);
  } finally {
    reader.close();
  }
}

parentPort.on('message', (message) => {
  // The PNG is copied, not transferred: a small one lies in the thread's shared Buffer pool.
  parentPort.postMessage(draw(message));
});
