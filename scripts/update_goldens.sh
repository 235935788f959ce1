#!/usr/bin/env bash
# Rewrites every golden report under tests/golden/ from the CLI as it stands (the default preset's
# build), after a change that is meant to change what the reports show. Review `git diff
# tests/golden` before committing it.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$src"
cmake --preset default >/dev/null
cmake --build --preset default -j 6 --target iioinit-sim
bash scripts/golden.sh update build/default/iioinit-sim "$@"
