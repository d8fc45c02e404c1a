#!/usr/bin/env bash
# Builds the web interface and runs its tests: Vitest for the rules, then the
# browser tests of the built page in Chromium against the stand-in shell.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
echo "web interface: node $(node --version), npm $(npm --version)"
npm ci --no-fund --no-audit
npm run build
npx vitest run
node tests-browser/run.mjs
