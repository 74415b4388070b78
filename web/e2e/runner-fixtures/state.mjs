// The folder the runner's self-test (web/tests/e2e-runner.test.ts) gives these files for what
// must outlast one run of them: the ids of the processes a file starts, whether a file ran before.
import { join } from 'node:path';

const folder = process.env.KESTRUNE_E2E_FIXTURE_STATE;
if (!folder) throw new Error('these files are run by web/tests/e2e-runner.test.ts, which sets KESTRUNE_E2E_FIXTURE_STATE');

export const statePath = (name) => join(folder, name);
