import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The one policy of the window's pages: the desktop's scheme handler sends
// the same file's text.
const contentSecurityPolicy = readFileSync(resolve(import.meta.dirname, "content-security-policy.txt"), "utf8").trim();

// Chunks by what they hold, so that a screen's own code never drags a
// library into another screen's chunk.
const libraryChunks = [
  { name: "react", test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
  // Only the screens that drag or draw codes load these, not the entry.
  { name: "dnd", test: /node_modules[\\/]@dnd-kit[\\/]/ },
  { name: "qrcode", test: /node_modules[\\/]qrcode\.react[\\/]/ },
  { name: "zod", test: /node_modules[\\/]zod[\\/]/ },
  { name: "bridge", test: /src[\\/]lib[\\/]bridge\.ts$/ },
  { name: "ui", test: /node_modules[\\/](radix-ui|@radix-ui|lucide-react|@floating-ui|aria-hidden|react-remove-scroll.*|use-callback-ref|use-sidecar|tslib|get-nonce|detect-node-es)[\\/]/ },
  { name: "settingsPatch", test: /src[\\/]lib[\\/]settingsPatch\.ts$/ },
  { name: "launchModel", test: /src[\\/]launch[\\/]launchModel\.ts$/ },
];

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __HM_VERSION__: JSON.stringify(process.env.HM_VERSION ?? "0.7.25"),
    // The repository whose latest release the update check reads ("owner/name");
    // empty means no check is made.
    __HM_UPDATE_REPOSITORY__: JSON.stringify(process.env.HM_UPDATE_REPOSITORY ?? ""),
  },
  server: { host: "localhost", port: 5181, strictPort: true },
  preview: {
    host: "localhost",
    port: 5181,
    strictPort: true,
    headers: { "Content-Security-Policy": contentSecurityPolicy },
  },
  // The recorder's worker is a module worker, as its page is modules.
  worker: { format: "es" },
  build: {
    outDir: process.env.HM_DIST_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        codeSplitting: { groups: libraryChunks },
        // A screen group's chunk is named after its folder's entry file.
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId && /[\\/]index\.tsx$/.test(chunk.facadeModuleId)
            ? "assets/index-[hash].js"
            : "assets/[name]-[hash].js",
      },
    },
  },
});
