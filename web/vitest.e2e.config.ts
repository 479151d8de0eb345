import { defineConfig } from "vitest/config";

// The browser tests against the real server; CTest runs one file per test (tests/web).
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 120_000,
    hookTimeout: 90_000,
    fileParallelism: false,
  },
});
