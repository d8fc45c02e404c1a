#!/usr/bin/env bash
# Builds the client and runs every test. Usage: scripts/test.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${1:-build}
# The client embeds the built page, so the page is built first.
bash scripts/frontend-build.sh
# Shared project libraries keep the test binaries small (each would otherwise
# carry a copy of the whole client).
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_SHARED_LIBS=ON >/dev/null
cmake --build "$BUILD" --parallel
cd "$BUILD"
bash "$OLDPWD/scripts/frontend-test.sh"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300
