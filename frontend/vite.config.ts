/// <reference types="vitest/config" />
import { defineConfig } from "vite";

export default defineConfig({
  root: ".",
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2022",
  },
  // The MLS engine's wrapper and module lie beside the front-end.
  server: { fs: { allow: [".", "../mls-engine"] } },
  // Mining workers load as modules from the page's own files.
  worker: { format: "es" },
  esbuild: { jsx: "automatic" },
  test: {
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**"],
    setupFiles: ["tests/setup.ts"],
    // Test builds point every relay list and the relay-monitor API at closed
    // loopback ports, so no test reaches the network; tests that need live
    // relays start them on loopback themselves.
    env: {
      VITE_ZELVOR_FALLBACK_RELAYS: "ws://127.0.0.1:1,ws://127.0.0.1:2,ws://127.0.0.1:3,ws://127.0.0.1:4",
      VITE_ZELVOR_AUTH_MLS_RELAYS: "ws://127.0.0.1:5,ws://127.0.0.1:6,ws://127.0.0.1:7,ws://127.0.0.1:8",
      VITE_ZELVOR_PUBLIC_BACKUP_RELAYS:
        "ws://127.0.0.1:9,ws://127.0.0.1:10,ws://127.0.0.1:11,ws://127.0.0.1:12,ws://127.0.0.1:13,ws://127.0.0.1:14,ws://127.0.0.1:15",
      VITE_ZELVOR_RELAY_MONITOR_API_URL: "http://127.0.0.1:16",
    },
  },
});
