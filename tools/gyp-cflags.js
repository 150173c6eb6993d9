// Extra compiler flags: warnings become errors in development and CI builds (IPDEX_WERROR=1),
// never in users' installs, where a newer compiler's new warning must not break the build.
'use strict';
const flags = [];
if (process.env.IPDEX_WERROR === '1') flags.push('-Werror');
if (process.env.IPDEX_SANITIZE === '1') {
  flags.push('-fsanitize=address,undefined', '-fno-omit-frame-pointer', '-O1');
}
process.stdout.write(flags.join('\n') + '\n');
