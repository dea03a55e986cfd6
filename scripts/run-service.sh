#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in console mode with its data folder
# under ./var (var/NODEWARD: config.json, NODEWARD.log, password.key). Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
NODEWARD_TARGETS="nodeward-service nodeward-configurator" scripts/build.sh build
mkdir -p var
export PROGRAMDATA="$PWD/var"
exec build/bin/nodeward-service console
