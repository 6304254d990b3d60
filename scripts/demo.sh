#!/usr/bin/env bash
# The hub's main job on one machine, no internet needed: builds the hub, starts the simulated
# cloud (association API and stream service) and the simulated BLE daemon with three
# peripherals, associates the hub (once), runs it and checks that it logs in, connects to the
# listed peripherals, relays their notifications, delivers a write from the cloud and updates
# one peripheral's firmware (with a progress bar). The simulators show what they receive and
# send; the hub's own log goes to .demo/hub.log. Ends with a summary line; exit status 0 only
# when every step happened (within about 30 s, plus up to 60 s for the firmware).
#
# State lives in .demo/ (git-ignored): the simulator's CA, keys and associations and the hub's
# association files, so a second run reuses the association. Remove .demo/ to start afresh.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The simulators need python3 with the cryptography package; a python3 earlier on PATH (pyenv,
# a virtualenv) may lack it, Debian's has it once setup ran.
if ! python3 -c 'import cryptography' 2>/dev/null && /usr/bin/python3 -c 'import cryptography' 2>/dev/null; then
  export PATH="/usr/bin:$PATH"
fi

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target tavlo_exe

exec python3 tools/sim/demo.py --binary "$BUILD_DIR/tavlo" --dir "$PWD/.demo"
