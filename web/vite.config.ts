import { defineConfig } from "vitest/config";

// The build goes to web/dist, which the program compiles in; nothing is loaded from elsewhere at
// run time, so every asset is bundled and referenced from "/".
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    assetsInlineLimit: 0,
  },
  test: {
    include: ["test/**/*.test.ts"],
  },
});
