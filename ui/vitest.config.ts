import { defineConfig } from "vitest/config";

export default defineConfig({
  oxc: {
    jsx: { runtime: "automatic" },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
    // Tests wait on events, not on time; these limits only end a test that
    // hangs, and stay well above a slow test's time on a loaded machine.
    testTimeout: 120_000,
    hookTimeout: 60_000,
  },
});
