'use strict';

// /metrics across the workers of `ipdex serve --workers`: the worker asked for /metrics asks the
// primary, which asks every worker for its figures and sums what arrives within a deadline, so
// that one worker that does not answer (stopped, stuck) costs a scrape at most the deadline and
// the figures of the others; ipdex_workers_not_answering says how many are missing.

const { AggregatorRegistry, Gauge } = require('prom-client');

// How long the primary waits for the workers' figures.
const METRICS_DEADLINE_MS = 1000;

const COLLECT = 'ipdex:collect';
const COLLECTED = 'ipdex:collected';

// In the primary: `workers` (cluster.workers) -> the Prometheus text of all that answered.
// Answers come through answered(), called with each message from a worker.
function createGatherer(deadlineMs = METRICS_DEADLINE_MS) {
  const waiting = new Map();
  let asked = 0;

  function gather(workers) {
    return new Promise((resolve, reject) => {
      const id = ++asked;
      const pending = new Set();
      const figures = [];
      let without = 0; // answers that came without figures (the worker could not collect them)
      const finish = () => {
        clearTimeout(timer);
        waiting.delete(id);
        try {
          const registry = AggregatorRegistry.aggregate(figures);
          new Gauge({
            name: 'ipdex_workers_not_answering',
            help: `Workers whose figures are missing from this scrape: they did not send them within ${deadlineMs} ms, or could not collect them.`,
            registers: [registry],
          }).set(pending.size + without);
          registry.metrics().then(resolve, reject);
        } catch (error) {
          reject(error);
        }
      };
      const timer = setTimeout(finish, deadlineMs);
      waiting.set(id, (worker, message) => {
        if (!pending.delete(worker.id)) return;
        if (Array.isArray(message.metrics)) figures.push(message.metrics);
        else without++;
        if (pending.size === 0) finish();
      });
      for (const worker of Object.values(workers)) {
        if (!worker.isConnected()) continue;
        pending.add(worker.id);
        worker.send({ type: COLLECT, id });
      }
      if (pending.size === 0) finish();
    });
  }

  // Takes a worker's message if it is an answer; -> whether it was one.
  function answered(worker, message) {
    if (message?.type !== COLLECTED) return false;
    waiting.get(message.id)?.(worker, message);
    return true;
  }

  return { gather, answered };
}

// In a worker: answers the primary's requests with the figures of `registry`.
function answerCollect(registry) {
  process.on('message', (message) => {
    if (message?.type !== COLLECT) return;
    const reply = (answer) => process.connected && process.send({ type: COLLECTED, id: message.id, ...answer });
    registry.getMetricsAsJSON().then(
      (metrics) => reply({ metrics }),
      (error) => reply({ error: error.message }),
    );
  });
}

module.exports = { createGatherer, answerCollect, METRICS_DEADLINE_MS };
