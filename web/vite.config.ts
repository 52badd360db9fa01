import { defineConfig } from "vitest/config";

// The page is served from the program's own scheme at its root, so every asset is referenced by an
// absolute path, and the document carries no inline script (the shell's policy lists only the
// hashes of the embedded script files).
export default defineConfig({
  base: "/",
  // The test runner's own server listens on loopback by address: a bare system may have no
  // /etc/hosts, and "localhost" would then be asked of the network's name server.
  server: { host: "127.0.0.1" },
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      onwarn(warning, warn) {
        // React server-component markers in the framework packages mean nothing to a client build.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE" && /["']use client["']/.test(warning.message)) return;
        warn(warning);
      },
      output: {
        entryFileNames: "assets/[hash].js",
        chunkFileNames: "assets/[hash].js",
        assetFileNames: "assets/[hash][extname]",
        manualChunks(id) {
          if (id.includes("node_modules/lucide-react")) return "icons";
          if (/node_modules\/(react|react-dom|react-router|react-router-dom|scheduler)\//.test(id)) {
            return "framework";
          }
          if (id.includes("/src/bridge/ipc")) return "ipc";
          return undefined;
        },
      },
    },
  },
  // The Python worker is a classic worker (one script, no module imports), named after the runtime.
  worker: {
    format: "iife",
    rollupOptions: { output: { entryFileNames: "assets/pyodide-worker-[hash].js" } },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The chat view's lazy chunk (Markdown renderer, sanitiser) is compiled on first use; with the
    // files running in parallel on a busy machine that alone can pass the default 5 s.
    testTimeout: 20000,
    setupFiles: ["src/test/setup.ts"],
  },
});
