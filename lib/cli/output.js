'use strict';

// Output files that are either whole or not there: a command writes to a temporary file in the
// folder of the file it was asked for, which is renamed over that file only once everything is
// written. On any failure, and when the process is interrupted, the temporary file is removed,
// so no reader of the folder ever sees a partial file.

const fs = require('node:fs');
const path = require('node:path');

const { temporaryBeside, specialFileAt } = require('../temporary-file.js');
const { Failure } = require('./common.js');

const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

// The system's reason without the call and path it names (the temporary file's, not the user's).
function cannotWrite(file, error) {
  return new Failure(`cannot write ${file}: ${String(error.message).replace(/, \w+( '[^']*')*$/, '')}`);
}

// A sink of synchronous writes: the chunks are large, so there is nothing to buffer and no
// backpressure to wait for. Its write() has the shape of a stream's and always returns true.
class FileSink {
  #fd;
  #name;

  constructor(fd, name) {
    this.#fd = fd;
    this.#name = name;
    this.isTTY = false;
  }

  write(chunk) {
    const bytes = typeof chunk === 'string' ? Buffer.from(chunk) : chunk;
    try {
      for (let at = 0; at < bytes.length; ) at += fs.writeSync(this.#fd, bytes, at);
    } catch (error) {
      throw cannotWrite(this.#name, error);
    }
    return true;
  }
}

// Runs `produce(sink)` (which may return a promise) with a sink that writes `file` whole or not
// at all. Failures to create, write or rename the file are Failures naming it.
async function writeFileAtomically(file, produce) {
  const target = path.resolve(file);
  const special = specialFileAt(target);
  if (special === 'folder') throw new Failure(`cannot write ${file}: it is a folder`);
  if (special === 'device') return writeInto(file, produce);
  const temporary = temporaryBeside(target);
  let fd;
  try {
    fd = fs.openSync(temporary, 'wx');
  } catch (error) {
    throw cannotWrite(file, error);
  }
  const discard = () => {
    if (fd !== undefined) fs.closeSync(fd);
    fd = undefined;
    fs.rmSync(temporary, { force: true });
  };
  // The default action of these signals would end the process with the file still there.
  const interrupted = (signal) => {
    discard();
    for (const name of SIGNALS) process.removeListener(name, interrupted);
    process.kill(process.pid, signal);
  };
  for (const name of SIGNALS) process.on(name, interrupted);
  try {
    await produce(new FileSink(fd, file));
    fs.closeSync(fd);
    fd = undefined;
    try {
      fs.renameSync(temporary, target);
    } catch (error) {
      throw cannotWrite(file, error);
    }
  } catch (error) {
    discard();
    throw error;
  } finally {
    for (const name of SIGNALS) process.removeListener(name, interrupted);
  }
}

// A device or a pipe (--out /dev/stdout) is written as it is.
async function writeInto(file, produce) {
  let fd;
  try {
    fd = fs.openSync(file, 'w');
  } catch (error) {
    throw cannotWrite(file, error);
  }
  try {
    await produce(new FileSink(fd, file));
  } finally {
    fs.closeSync(fd);
  }
}

module.exports = { writeFileAtomically, FileSink };
