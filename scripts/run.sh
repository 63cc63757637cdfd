#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/release/service
