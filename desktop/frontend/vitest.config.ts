import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __HM_VERSION__: JSON.stringify("0.7.25"), __HM_UPDATE_REPOSITORY__: JSON.stringify("") },
  test: { include: ["tests/unit/**/*.test.ts"], environment: "node" },
});
