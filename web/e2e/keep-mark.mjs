// Loaded (`--import`) into the node process of every browser test file the runner starts: a
// program the file starts with an environment of its own (`env: { PATH }`) still carries the
// run's mark, as one that inherits the file's environment does, so the runner finds it when the
// file has ended. node's child_process functions are wrapped on the module's own exports, and
// `syncBuiltinESMExports` hands them to every `import { spawn } from 'node:child_process'`.
import childProcess from 'node:child_process';
import { syncBuiltinESMExports } from 'node:module';

const MARK = 'KESTRUNE_E2E_RUN_MARK';
const mark = process.env[MARK];

/** The options object among a call's arguments (after the command and its argument list). */
const isOptions = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

if (mark) {
  for (const name of ['spawn', 'spawnSync', 'exec', 'execSync', 'execFile', 'execFileSync', 'fork']) {
    const original = childProcess[name];
    childProcess[name] = function withMark(...args) {
      const at = args.findIndex((arg, i) => i > 0 && isOptions(arg));
      if (at > 0 && isOptions(args[at].env) && args[at].env[MARK] !== mark)
        args[at] = { ...args[at], env: { ...args[at].env, [MARK]: mark } };
      return original.apply(this, args);
    };
  }
  syncBuiltinESMExports();
}
