#!/usr/bin/env bash
# Installs the web interface's packages and builds it into frontend/dist,
# which the client embeds: run before the client is configured and built.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
echo "web interface: node $(node --version), npm $(npm --version)"
npm ci --no-fund --no-audit
npm run build
