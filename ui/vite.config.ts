import { defineConfig } from "vite";
import tailwindcss from "@tailwindcss/vite";

// The shell compiles dist/ into the program's asset table: one page, one
// module script and one stylesheet under assets/, and the favicon.
export default defineConfig({
  plugins: [tailwindcss()],
  oxc: {
    jsx: { runtime: "automatic" },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The webview loads the single module script directly; no preload helper needed.
    modulePreload: false,
    rolldownOptions: {
      // Libraries mark their modules "use client" for server renderers; a page bundle has no use for it.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
