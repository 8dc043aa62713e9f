// The JavaScript of web/, tests/e2e and bench/: ESLint's recommended checks. Layout is Prettier's
// (scripts/lint runs both).
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["build/", "dist/", "**/node_modules/", "web/examples/dist/"] },
  js.configs.recommended,
  {
    files: ["**/*.js", "**/*.mjs"],
    languageOptions: {
      ecmaVersion: "latest",
      sourceType: "module",
      globals: { ...globals.browser, ...globals.node },
    },
    rules: {
      "no-unused-vars": ["error", { argsIgnorePattern: "^_", caughtErrors: "none", ignoreRestSiblings: true }],
    },
  },
];
