import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The page is served under a strict content security policy: no inline scripts.
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['tests/**/*.test.ts', 'src/**/*.test.ts'],
    environment: 'node',
    testTimeout: 20000,
    // One test file per core: the files spend much of their time loading modules, so the default
    // (one fewer than the cores) leaves a two-core machine with a single worker. Forks, not
    // threads: some files set the process's time zone.
    pool: 'forks',
    maxWorkers: availableParallelism(),
  },
});
