'use strict';

// The maps of the service's page, drawn off the server's thread: one worker thread per server
// (map-worker.js), started on the first map, never holding the process, ended with the server.
// One map is drawn at a time; the next ones wait in a short queue (a query asked again while it
// waits or is drawn joins it), and past that a request is refused at once with a 503 and a
// Retry-After. Every request waits at most the service's request timeout, and a drawing that
// takes longer ends its thread (a new one starts for the next map). A thread that fails or
// exits answers its drawing's requests with a 500; none is left unanswered.

const path = require('node:path');
const { Worker } = require('node:worker_threads');

// Maps waiting to be drawn, beside the one being drawn.
const QUEUED_MAPS = 4;
const RETRY_AFTER_SECONDS = 2;
const WORKER_SCRIPT = path.join(__dirname, 'map-worker.js');

// An answer of the page's routes that is an error: its status, message and headers.
class UiError extends Error {
  constructor(status, message, headers = []) {
    super(message);
    this.status = status;
    this.headers = headers;
  }
}

const retryAfter = ['retry-after', String(RETRY_AFTER_SECONDS)];

class MapDrawer {
  // timeoutMs: the longest a request waits; currentSerial(): the serial the server's reader
  // shares its database under now (throws a UiError when it has none); keep(key, { map, png }):
  // takes each map drawn, even one whose requests went, and gives what they are answered with;
  // legendRows: values kept per map; gate: see map-worker.js.
  constructor({ timeoutMs, currentSerial, keep, legendRows, queueLimit = QUEUED_MAPS, gate = null }) {
    this.timeoutMs = timeoutMs;
    this.currentSerial = currentSerial;
    this.keep = keep;
    this.legendRows = legendRows;
    this.queueLimit = queueLimit;
    this.gate = gate;
    this.worker = null;
    // The thread being ended after a drawing ran out of time; the next starts once it is gone.
    this.ending = null;
    this.current = null;
    this.queue = [];
    this.lastId = 0;
    this.closed = false;
    // Maps drawn (for tests and the curious).
    this.drawn = 0;
  }

  // The map of `options` for the database of `serial`, as keep() gives it. `res`, the response
  // waiting for it: a request whose connection goes stops waiting.
  draw(key, serial, options, res = null) {
    if (this.closed) return Promise.reject(new UiError(503, 'the service is stopping'));
    let job = [this.current, ...this.queue].find((each) => each !== null && each.key === key && each.serial === serial);
    if (job === undefined) {
      if (this.queue.length >= this.queueLimit) {
        return Promise.reject(new UiError(503, 'too many maps are being drawn; try again shortly', retryAfter));
      }
      job = { key, serial, options, waiters: new Set(), id: 0, timer: null };
      this.queue.push(job);
    }
    const waiting = new Promise((resolve, reject) => {
      const waiter = { resolve, reject, timer: null, leave: null };
      const leave = (error) => {
        clearTimeout(waiter.timer);
        res?.removeListener('close', waiter.leave);
        job.waiters.delete(waiter);
        // A map no one waits for any more is not drawn; one being drawn is kept when done.
        if (job.waiters.size === 0 && job !== this.current) this.queue = this.queue.filter((each) => each !== job);
        if (error !== undefined) reject(error);
      };
      waiter.leave = () => leave(new UiError(503, 'the request went away'));
      waiter.timer = setTimeout(() => leave(new UiError(503, 'the map took too long to draw', retryAfter)), this.timeoutMs);
      waiter.settle = (error, value) => {
        leave();
        if (error === null) resolve(value);
        else reject(error);
      };
      job.waiters.add(waiter);
      res?.once('close', waiter.leave);
    });
    this.pump();
    return waiting;
  }

  // Requests waiting for a map (for tests and the curious).
  get waiting() {
    let count = 0;
    for (const job of [this.current, ...this.queue]) count += job === null ? 0 : job.waiters.size;
    return count;
  }

  // Starts the next drawing when none is under way.
  pump() {
    if (this.current !== null || this.ending !== null || this.closed) return;
    const job = this.queue.shift();
    if (job === undefined) return;
    this.current = job;
    job.id = ++this.lastId;
    job.timer = setTimeout(() => this.overran(job), this.timeoutMs);
    job.timer.unref();
    (this.worker ?? this.start()).postMessage({ id: job.id, serial: job.serial, options: job.options, legendRows: this.legendRows });
  }

  start() {
    const worker = new Worker(WORKER_SCRIPT, { workerData: { gate: this.gate } });
    // It never keeps the process alive: a process with nothing else to do ends.
    worker.unref();
    worker.on('message', (message) => this.answered(worker, message));
    // A failure of the thread is followed by its exit, which answers for it.
    worker.on('error', () => {});
    worker.on('exit', () => this.exited(worker));
    this.worker = worker;
    return worker;
  }

  // Answers the requests waiting for `job` with an error, or with the map.
  finish(job, error, value) {
    clearTimeout(job.timer);
    if (this.current === job) this.current = null;
    for (const waiter of [...job.waiters]) waiter.settle(error, value);
  }

  answered(worker, message) {
    const job = this.current;
    if (worker !== this.worker || job === null || message?.id !== job.id) return;
    if (message.gone) {
      // The reader took up another database while this one waited: draw the one it holds now.
      clearTimeout(job.timer);
      this.current = null;
      try {
        const serial = this.currentSerial();
        // The reader's own database is open as long as it holds it; never ask twice for one gone.
        if (serial === job.serial) throw new UiError(500, 'the map could not be drawn');
        job.serial = serial;
        if (job.waiters.size > 0) this.queue.unshift(job);
      } catch (error) {
        this.finish(job, error);
      }
    } else if (message.error !== undefined) {
      const { code, message: text } = message.error;
      this.finish(job, code === 'InvalidArg' ? new UiError(400, text) : new UiError(500, 'the map could not be drawn'));
    } else {
      this.drawn++;
      const png = Buffer.from(message.png.buffer, message.png.byteOffset, message.png.byteLength);
      this.finish(job, null, this.keep(job.key, { map: message.map, png }));
    }
    this.pump();
  }

  exited(worker) {
    if (worker !== this.worker) return;
    this.worker = null;
    if (this.current !== null) this.finish(this.current, new UiError(500, 'the map could not be drawn'));
    this.pump();
  }

  // A drawing past the timeout: its requests have had their answers; its thread is ended.
  overran(job) {
    if (this.current !== job) return;
    this.finish(job, new UiError(503, 'the map took too long to draw', retryAfter));
    const worker = this.worker;
    this.worker = null;
    const ended = () => {
      this.ending = null;
      this.pump();
    };
    this.ending = worker.terminate().then(ended, ended);
  }

  // Ends the thread; whatever still waits is answered 503.
  close() {
    if (this.closed) return;
    this.closed = true;
    const stopping = new UiError(503, 'the service is stopping');
    for (const job of [this.current, ...this.queue]) if (job !== null) this.finish(job, stopping);
    this.queue = [];
    this.worker?.terminate();
    this.worker = null;
  }
}

module.exports = { MapDrawer, UiError, QUEUED_MAPS };
