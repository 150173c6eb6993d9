'use strict';

// A worker of the smoke run: loads the module in its own thread, opens the fixture in both
// modes, looks up and walks, and posts its answers as comparable JSON text (so the values are
// judged as this thread built them, not as the message channel copies them).

const { parentPort, workerData } = require('node:worker_threads');
const { comparable } = require('./comparable.cjs');

const ipdex = require(workerData.module);
const answers = {};
for (const mode of ['mmap', 'memory']) {
  const reader = ipdex.openReader(workerData.file, mode);
  answers[mode] = reader.getMany(workerData.addresses);
  answers[`${mode}Path`] = reader.getPath(workerData.addresses[0], ['name']);
  answers[`${mode}Page`] = reader.networkCursor().nextPage(3);
  reader.close();
}
ipdex.openReaderAsync(workerData.file, 'memory').then((reader) => {
  answers.async = reader.get(workerData.addresses[0]);
  answers.metadata = reader.metadata();
  parentPort.postMessage(JSON.stringify(comparable(answers)));
});
