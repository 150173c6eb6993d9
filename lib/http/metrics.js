'use strict';

// The service's Prometheus metrics, in a prom-client registry: requests by route and status, a
// latency histogram by route, addresses looked up, reloads and failed reloads, access log entries
// lost, and the open database's build epoch and age.

const { Counter, Gauge, Histogram, Registry } = require('prom-client');

// Upper bounds in seconds, from a tenth of a millisecond to a second.
const LATENCY_BUCKETS = [0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1];

// Whole seconds since the open database was built, as /healthz and the age gauge give it.
function databaseAgeSeconds(reader) {
  return Math.floor(Date.now() / 1000 - reader.metadata().buildEpoch);
}

function createMetrics(registry, reader) {
  const registers = [registry ?? new Registry()];
  const counter = (name, help, labelNames = []) => new Counter({ name, help, labelNames, registers });
  const requests = counter('ipdex_http_requests_total', 'HTTP requests answered, by route, method and status.', [
    'route',
    'method',
    'status',
  ]);
  const latency = new Histogram({
    name: 'ipdex_http_request_duration_seconds',
    help: 'Time from the start of a request to its answer, by route and method.',
    labelNames: ['route', 'method'],
    buckets: LATENCY_BUCKETS,
    registers,
  });
  new Gauge({
    name: 'ipdex_database_build_epoch_seconds',
    help: 'Build time of the open database, in seconds since the Unix epoch.',
    aggregator: 'max',
    registers,
    collect() {
      if (reader.closed) this.reset();
      else this.set(reader.metadata().buildEpoch);
    },
  });
  new Gauge({
    name: 'ipdex_database_age_seconds',
    help: 'Time since the open database was built, in seconds.',
    aggregator: 'max',
    registers,
    collect() {
      if (reader.closed) this.reset();
      else this.set(databaseAgeSeconds(reader));
    },
  });
  return {
    registry: registers[0],
    lookups: counter('ipdex_lookups_total', 'Addresses looked up, each address of a batch counted.'),
    reloads: counter('ipdex_reloads_total', 'Databases taken up after the file was replaced, or on SIGHUP.'),
    failedReloads: counter('ipdex_reload_failures_total', 'Reloads that failed; the old database stays in use.'),
    logFailures: counter('ipdex_access_log_failures_total', 'Access log entries that could not be written; their answers were sent.'),
    request(route, method, status, seconds) {
      requests.inc({ route, method, status });
      latency.observe({ route, method }, seconds);
    },
  };
}

module.exports = { createMetrics, databaseAgeSeconds };
