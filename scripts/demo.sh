#!/usr/bin/env bash
# The hub's main job on one machine, no internet needed: builds the hub, starts the simulated
# cloud, associates the hub with it (tavlo -c) and runs the hub (tavlo -d) in the foreground,
# logs on standard error, until Ctrl-C. The simulator is stopped on the way out.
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

DEMO_DIR="$PWD/.demo"
HUB_DIR="$DEMO_DIR/hub"
mkdir -p "$DEMO_DIR"
chmod 700 "$DEMO_DIR"

sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The simulated cloud: it prints the settings a hub needs, then READY.
: >"$DEMO_DIR/cloud.out"
python3 tools/sim/cloud_sim.py --state-dir "$DEMO_DIR/cloud" --synod-host 127.0.0.1 \
  >"$DEMO_DIR/cloud.out" 2>"$DEMO_DIR/cloud.log" &
sim_pid=$!
for _ in $(seq 600); do
  grep -qx READY "$DEMO_DIR/cloud.out" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "demo: the cloud simulator did not start; see $DEMO_DIR/cloud.log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -qx READY "$DEMO_DIR/cloud.out"; then
  echo "demo: the cloud simulator is not ready after 60 s; see $DEMO_DIR/cloud.log" >&2
  exit 1
fi
while IFS= read -r line; do
  case "$line" in
    "export TAVLO_"*=*)
      assignment="${line#export }"
      export "${assignment%%=*}=${assignment#*=}"
      ;;
  esac
done <"$DEMO_DIR/cloud.out"
# The start-up internet wait asks the simulator, so the demo runs offline too.
export TAVLO_PROBE_URL="$TAVLO_API_URL/_sim/state"
# The connectivity monitor judges the network by a TCP connect; the simulator's port serves.
sim_hostport="${TAVLO_API_URL#https://}"
export TAVLO_CHECK_HOST="${sim_hostport%%:*}"
export TAVLO_CHECK_PORT="${sim_hostport##*:}"
export TAVLO_LOG=stderr
echo "demo: simulated cloud at $TAVLO_API_URL (log: $DEMO_DIR/cloud.log)" >&2

# Associate once; a hub that is already associated exits at once without asking the service.
"$BUILD_DIR/tavlo" -c -d "$HUB_DIR"
echo "demo: hub associated (files in $HUB_DIR); running it, Ctrl-C stops" >&2

# Ctrl-C reaches the hub, which stops cleanly; its exit status is the demo's. (A trap that
# runs a command, unlike an ignored signal, leaves the hub's own SIGINT handling intact.)
trap ':' INT
status=0
"$BUILD_DIR/tavlo" -d "$HUB_DIR" || status=$?
echo "demo: hub stopped (status $status)" >&2
exit "$status"
