#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground. The service
# writes nothing to the terminal: everything goes to its log file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release service
log="${HOME}/Library/Logs/Tavrin/service/service_rCURRENT.log"
echo "service running; its log: $log (stop it with Ctrl-C)"
status=0
build/release/service || status=$?
# The service serves until it is stopped; ending on its own means it could not start.
echo "the service ended (exit status $status); last errors in its log:" >&2
grep -h ' ERROR ' "$log" 2>/dev/null | tail -n 5 >&2 || true
exit $(( status == 0 ? 1 : status ))
