'use strict';

// scheduleUpdates({ update, every, registry, onResult, onError }): runs updateDatabase(update)
// now (after a short random delay) and then every `every` milliseconds, give or take a tenth,
// so that a fleet started together does not fetch at the same second. One update at a time;
// a failed one changes nothing and the next runs on schedule. Its Prometheus metrics go to
// `registry`: updates by result, the time of the last successful check and of the last change
// (taken from FILE.update.json at the start, so a restart does not forget them).
// stop() aborts a running update and resolves once it has cleaned up.

const { Counter, Gauge, Registry } = require('prom-client');

const { updateDatabase } = require('./index.js');
const { readState } = require('./state.js');
const { LONGEST_TIMER_MS } = require('./units.js');

const JITTER = 0.1;
// The first check comes within this long of the start at most.
const FIRST_CHECK_MS = 60_000;

const seconds = (iso) => (typeof iso === 'string' && !Number.isNaN(Date.parse(iso)) ? Date.parse(iso) / 1000 : 0);

function updateMetrics(registry, db) {
  const registers = [registry];
  const results = new Counter({
    name: 'ipdex_updates_total',
    help: 'Scheduled updates of the database, by result: updated, up_to_date or failed.',
    labelNames: ['result'],
    aggregator: 'max',
    registers,
  });
  for (const result of ['updated', 'up_to_date', 'failed']) results.inc({ result }, 0);
  const gauge = (name, help) => new Gauge({ name, help, aggregator: 'max', registers });
  const lastCheck = gauge('ipdex_update_last_success_timestamp_seconds', 'When an update last succeeded (updated or up to date), in seconds since the Unix epoch.');
  const lastChange = gauge('ipdex_update_last_change_timestamp_seconds', 'When an update last replaced the database, in seconds since the Unix epoch.');
  const state = readState(db);
  lastCheck.set(seconds(state.checkedAt));
  lastChange.set(seconds(state.changedAt));
  return {
    record(result) {
      const now = Date.now() / 1000;
      results.inc({ result });
      if (result !== 'failed') lastCheck.set(now);
      if (result === 'updated') lastChange.set(now);
    },
  };
}

function scheduleUpdates({ update, every, registry = new Registry(), onResult, onError }) {
  if (!Number.isSafeInteger(every) || every < 1) throw new TypeError('every must be a whole number of milliseconds');
  const metrics = updateMetrics(registry, update.db);
  let timer = null;
  let running = null;
  let controller = null;
  let stopped = false;

  const next = (delay) => {
    if (stopped) return;
    // A longer wait than a timer's is made of such steps.
    const step = Math.min(delay, LONGEST_TIMER_MS);
    timer = setTimeout(() => (step === delay ? tick() : next(delay - step)), step);
    timer.unref();
  };
  const spread = () => Math.round(every * (1 - JITTER + 2 * JITTER * Math.random()));

  function tick() {
    timer = null;
    controller = new AbortController();
    running = updateDatabase({ ...update, signal: controller.signal }).then(
      (result) => {
        metrics.record(result.updated ? 'updated' : 'up_to_date');
        onResult?.(result);
      },
      (error) => {
        if (stopped) return;
        metrics.record('failed');
        onError?.(error);
      },
    );
    // A throwing callback must not end the schedule, nor the process.
    running = running.catch((error) => process.emitWarning(error));
    running.finally(() => {
      running = null;
      next(spread());
    });
  }

  next(Math.round(Math.random() * Math.min(FIRST_CHECK_MS, every * JITTER)));
  return {
    registry,
    stop() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      controller?.abort();
      return running ?? Promise.resolve();
    },
  };
}

module.exports = { scheduleUpdates };
