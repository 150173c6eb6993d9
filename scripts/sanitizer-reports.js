'use strict';

// Judges the sanitizer logs of a run of scripts/test-asan.sh: every report of AddressSanitizer
// or UndefinedBehaviorSanitizer fails the run, and so does every leak of the module's own
// allocations. Leaks of the host's own (Node and V8 free little of theirs in a process that
// exits with process.exit() or a worker that is terminated) are counted and passed over.
//
//   node scripts/sanitizer-reports.js LOG_FOLDER
//
// A leak is the module's when the first frame that allocated it, past the allocator and the
// C++ runtime, is in the module's binary: what its own code asked for, std::vector or
// std::string storage included; never what the host allocated inside a call the module made.

const fs = require('node:fs');
const path = require('node:path');

const MODULE = 'ipdex.node';
// Frames of the allocator and the C++ runtime, which allocate on someone else's behalf.
const RUNTIME = /libsanitizer|libasan\.so|libstdc\+\+\.so|libc\.so|libgcc/;

// Splits one log into its reports, each starting with a line "==PID==ERROR: ...". Text outside
// them (UndefinedBehaviorSanitizer's "runtime error" lines have no such line) is a report too.
function reports(text) {
  const parts = text.split(/^(?===\d+==ERROR: )/m);
  return parts.filter((part) => part.replace(/^=+$/gm, '').trim() !== '');
}

// The blocks "Direct leak of N byte(s) in M object(s) allocated from:" and their frames.
function leakBlocks(report) {
  const blocks = [];
  let block = null;
  for (const line of report.split('\n')) {
    if (/^(Direct|Indirect) leak of /.test(line)) {
      block = { title: line, frames: [] };
      blocks.push(block);
    } else if (block !== null && /^\s+#\d+ /.test(line)) {
      block.frames.push(line);
    } else {
      block = null;
    }
  }
  return blocks;
}

function isOwn(block) {
  const allocating = block.frames.slice(1).find((frame) => !RUNTIME.test(frame));
  return allocating !== undefined && allocating.includes(MODULE);
}

// What one log holds: reports that are not leaks, leak blocks of the module's own allocations,
// and the number of the host's.
function judgeLog(text) {
  const errors = [];
  const own = [];
  let hostLeaks = 0;
  for (const report of reports(text)) {
    if (!report.includes('ERROR: LeakSanitizer')) {
      errors.push(report);
      continue;
    }
    const blocks = leakBlocks(report);
    const mine = blocks.filter(isOwn);
    own.push(...mine);
    hostLeaks += blocks.length - mine.length;
  }
  return { errors, own, hostLeaks };
}

function judge(folder) {
  const files = fs.existsSync(folder) ? fs.readdirSync(folder).sort() : [];
  let failures = 0;
  let hostLeaks = 0;
  for (const name of files) {
    const file = path.join(folder, name);
    const found = judgeLog(fs.readFileSync(file, 'utf8'));
    hostLeaks += found.hostLeaks;
    for (const report of found.errors) process.stderr.write(`==> ${file}\n${report}\n`);
    if (found.own.length > 0) {
      process.stderr.write(`==> ${file}: leaks of the module's own allocations\n`);
      for (const block of found.own) {
        process.stderr.write(`${block.title}\n${block.frames.join('\n')}\n\n`);
      }
    }
    failures += found.errors.length + found.own.length;
  }
  if (hostLeaks > 0) {
    process.stdout.write(
      `sanitizer reports: ${hostLeaks} leak(s) of the host's own allocations passed over\n`,
    );
  }
  return failures;
}

if (require.main === module) {
  const folder = process.argv[2];
  if (folder === undefined) {
    process.stderr.write('usage: node scripts/sanitizer-reports.js LOG_FOLDER\n');
    process.exit(2);
  }
  process.exitCode = judge(folder) > 0 ? 1 : 0;
}

module.exports = { judgeLog };
