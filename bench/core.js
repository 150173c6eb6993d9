'use strict';

// Builds and runs the native benchmark of the core (bench/native) on the same database and
// addresses, so that each member's rate can be shown as a fraction of the core's own rate.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const source = path.join(__dirname, 'native');
const build = path.join(__dirname, '..', 'build-bench');

function runCore(file, addresses, log) {
  const configure = spawnSync('cmake', ['-S', source, '-B', build, '-DCMAKE_BUILD_TYPE=Release'], { encoding: 'utf8' });
  if (configure.status !== 0) {
    log('core benchmark skipped: cmake or Google Benchmark missing (apt-get install cmake libbenchmark-dev)');
    return null;
  }
  const compiled = spawnSync('cmake', ['--build', build, '-j', String(os.availableParallelism())], { encoding: 'utf8' });
  if (compiled.status !== 0) {
    log(`core benchmark skipped: build failed\n${compiled.stdout}${compiled.stderr}`);
    return null;
  }
  const ips = path.join(os.tmpdir(), `ipdex-bench-ips-${process.pid}.txt`);
  fs.writeFileSync(ips, addresses.join('\n'));
  try {
    const run = spawnSync(
      path.join(build, 'ipdex_core_bench'),
      ['--db', file, '--ips', ips, '--benchmark_format=json', '--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true'],
      { encoding: 'utf8', maxBuffer: 16 * 1024 * 1024 },
    );
    if (run.status !== 0) {
      log(`core benchmark failed: ${run.stderr}`);
      return null;
    }
    const rates = new Map();
    for (const b of JSON.parse(run.stdout).benchmarks) {
      if (b.aggregate_name === 'median') rates.set(b.run_name, b.items_per_second);
    }
    return rates;
  } finally {
    fs.rmSync(ips, { force: true });
  }
}

module.exports = { runCore };
