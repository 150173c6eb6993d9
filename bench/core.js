'use strict';

// Builds the native benchmark of the core (bench/native) and runs it on the same database and
// addresses, once per round beside the members' passes, so that each member's rate can be
// shown as a fraction of the core's own rate measured in the same stretch of time.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const source = path.join(__dirname, 'native');
const build = path.join(__dirname, '..', 'build-bench');

let built = null;

// True once the benchmark is built (once a process); logs why not.
function buildCore(log) {
  if (built !== null) return built;
  built = false;
  const configure = spawnSync('cmake', ['-S', source, '-B', build, '-DCMAKE_BUILD_TYPE=Release'], { encoding: 'utf8' });
  if (configure.status !== 0) {
    log('core benchmark skipped: cmake or Google Benchmark missing (apt-get install cmake libbenchmark-dev)');
    return false;
  }
  const compiled = spawnSync('cmake', ['--build', build, '-j', String(os.availableParallelism())], { encoding: 'utf8' });
  if (compiled.status !== 0) {
    log(`core benchmark skipped: build failed\n${compiled.stdout}${compiled.stderr}`);
    return false;
  }
  built = true;
  return true;
}

// Returns { pass, cleanup } where pass() gives a Map of benchmark name -> items per second, or
// null when the benchmark cannot be built here. `only`: the benchmarks to run (default all).
function prepareCore(file, addresses, log, only = null) {
  if (!buildCore(log)) return null;
  const ips = path.join(os.tmpdir(), `ipdex-bench-ips-${process.pid}.txt`);
  fs.writeFileSync(ips, addresses.join('\n'));
  const pass = () => {
    const run = spawnSync(
      path.join(build, 'ipdex_core_bench'),
      [
        '--db',
        file,
        '--ips',
        ips,
        '--benchmark_format=json',
        '--benchmark_min_time=0.3',
        ...(only ? [`--benchmark_filter=^(${only.join('|')})$`] : []),
      ],
      { encoding: 'utf8', maxBuffer: 16 * 1024 * 1024 },
    );
    if (run.status !== 0) throw new Error(`core benchmark failed: ${run.stderr}`);
    const rates = new Map();
    for (const b of JSON.parse(run.stdout).benchmarks) rates.set(b.run_name ?? b.name, b.items_per_second);
    return rates;
  };
  return { pass, cleanup: () => fs.rmSync(ips, { force: true }) };
}

module.exports = { prepareCore };
