/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { page_files } from './tools/page-files.ts';

export default defineConfig({
  plugins: [react(), page_files()],
  // The MP3 worker loads its encoder as a chunk of its own.
  worker: { format: 'es' },
  build: {
    sourcemap: false,
    // The bundle is served from memory by the core; one big chunk is fine.
    chunkSizeWarningLimit: 4096,
    // The fonts ride inside the style sheet: labels never wait blank for a
    // font file after the page has drawn.
    assetsInlineLimit: (file: string) => (file.endsWith('.woff2') ? true : undefined),
  },
  test: {
    // Pure modules run in plain node; a test file that needs a page says so
    // in its first line (// @vitest-environment jsdom).
    environment: 'node',
    // A loaded machine (CI on two cores, the whole suite at once) is slow to render.
    testTimeout: 30000,
    hookTimeout: 30000,
    // Few workers: they start within the pool's time limit even when the rest
    // of the suite runs beside them.
    maxWorkers: 2,
  },
});
