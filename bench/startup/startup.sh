#!/usr/bin/env bash
# Start-up and memory of Halvern beside bench/baseline (the least GTK + WebKitGTK program that shows
# the same built page), over 10 starts each (HALVERN_BENCH_RUNS) under Xvfb:
#   - first call: from the moment before the process is spawned to the page's first command call.
#     The page makes its start-up calls (check_auth_command, then the version, the title and the
#     update check) in one go; Halvern's marker is the updater's log line "(updater) checking …",
#     written as the page's update check arrives, the baseline's is its "first call" line.
#   - drawn: to the first frame of the screen from which on the login screen stands as it settles.
#   - memory: RSS (and PSS) of the program and its WebKit processes, summed from /proc, once the page
#     is up; for Halvern also once the certificates screen holds the dev vendor's 23 rows (signed in
#     through WebKitWebDriver; the baseline answers every call with false, so it cannot get there).
#   - the stripped size of the binary, and what makes it big.
#
#   bench/startup/startup.sh [build folder]      (default $HALVERN_BUILD_DIR, else ./build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-${HALVERN_BUILD_DIR:-$here/build}}" && pwd)"
runs="${HALVERN_BENCH_RUNS:-10}"

halvern="$build/halvern"
baseline="$build/bench/baseline/halvern-baseline"
probe="$build/bench/startup/halvern-startup-probe"
vendor="$build/tools/dev-vendor/halvern-dev-vendor"
for f in "$halvern" "$baseline" "$probe" "$vendor"; do
  [[ -x $f ]] || { echo "startup: $f is not built" >&2; exit 1; }
done

# Everything runs on a display and a session bus of its own.
if [[ -z ${HALVERN_STARTUP_INNER:-} ]]; then
  export HALVERN_STARTUP_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "${BASH_SOURCE[0]}" "$build"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/halvern-startup.XXXXXX")"
shots="$build/bench/startup"
vendor_pid=""
driver_pid=""
cleanup() {
  [[ -z $driver_pid ]] || kill "$driver_pid" 2>/dev/null || true
  [[ -z $vendor_pid ]] || kill "$vendor_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A home, configuration and runtime folder of its own per series: no running Halvern of this user
# takes the start over as a second instance, and nothing of the user's is touched.
fresh_home() {
  local home="$work/$1"
  mkdir -p "$home/.config" "$home/.local/share" "$home/run"
  chmod 700 "$home/run"
  echo "$home"
}
with_home() {
  local home="$1"
  shift
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" "$@"
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Sign-in stores the session under a key kept in the Secret Service: an unlocked keyring of its own.
keyring_home="$(fresh_home keyring)"
eval "$(printf '%s' halvern-bench | with_home "$keyring_home" gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true

# probe_series NAME MARKER PROGRAM: one warm-up start, then $runs measured ones; writes NAME.txt.
probe_series() {
  local name="$1" marker="$2" program="$3" home
  home="$(fresh_home "$name")"
  with_home "$home" "$probe" --marker "$marker" -- "$program" >/dev/null
  : >"$work/$name.txt"
  for ((i = 1; i <= runs; i++)); do
    local shot=()
    ((i == runs)) && shot=(--screenshot "$shots/$name-login.png")
    with_home "$home" "$probe" --marker "$marker" "${shot[@]}" -- "$program" >>"$work/$name.txt"
  done
}

field() { grep -o "$2=[0-9.]*" "$1" | cut -d= -f2; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
stats() { sort -n | awk '{ v[NR] = $1; s += $1 } END { printf "mean %.1f, min %.1f, max %.1f", s / NR, v[1], v[NR] }'; }

echo "startup: $runs starts each under Xvfb (after one warm-up start)"
probe_series baseline "first call" "$baseline"
probe_series halvern "(updater) checking" "$halvern"

# --- the certificates screen with 23 rows, through WebKitWebDriver --------------------------------
tree_memory() {
  local pids=("$1") rss=0 pss=0 grew=1
  while ((grew)); do
    grew=0
    for pid in $(ps -e -o pid=,ppid= | awk -v list=" ${pids[*]} " 'index(list, " " $2 " ") && !index(list, " " $1 " ") { print $1 }'); do
      pids+=("$pid")
      grew=1
    done
  done
  for pid in "${pids[@]}"; do
    rss=$((rss + $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)))
    pss=$((pss + $(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
  done
  echo "rss_kb=$rss pss_kb=$pss processes=${#pids[@]}"
}

# The compiled-in vendor address of development builds is https://127.0.0.1:8443; the vendor runs
# only for the signed-in series, as other runs of the program on this machine may want the port too.
# (Without it, the update check of the start-up series fails at once, after its marker line.)
for _ in $(seq 120); do port_busy 8443 || break; sleep 1; done
if port_busy 8443; then
  echo "startup: port 8443 stayed in use for two minutes; stop what listens there (another dev vendor?)" >&2
  exit 1
fi
exec {vendor_out}< <(exec "$vendor" --port 8443 2>&1)
vendor_pid=$!
IFS= read -r -t 30 -u "$vendor_out" line || { echo "startup: the dev vendor did not start" >&2; exit 1; }
[[ $line == "listening on "* ]] || { echo "startup: the dev vendor said: $line" >&2; exit 1; }
# Keep reading its output so it never blocks on a full pipe.
cat <&"$vendor_out" >"$work/vendor.log" &

driver_port=$((20000 + RANDOM % 20000))
while port_busy "$driver_port"; do driver_port=$((driver_port + 1)); done
wd() {
  curl -sS --max-time 60 -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "http://127.0.0.1:$driver_port$2"
}
wd_value() {
  local answer
  answer="$(wd "$@")"
  if jq -e '.value.error? // empty' >/dev/null <<<"$answer"; then
    echo "startup: WebDriver $1 $2: $(jq -r '.value.error + ": " + .value.message' <<<"$answer")" >&2
    return 1
  fi
  jq -c '.value' <<<"$answer"
}
element() {
  wd_value POST "/session/$1/element" "$(jq -nc --arg css "$2" '{using: "css selector", value: $css}')" |
    jq -r '."element-6066-11e4-a52e-4f735466cecf"'
}
# Resolves once the condition holds (watched with a MutationObserver) and two frames have been drawn.
wait_until() {
  local script='const test = new Function("return (" + arguments[0] + ")"); const done = arguments[arguments.length - 1];
    const finish = () => requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
    if (test()) return finish();
    const watch = new MutationObserver(() => { if (test()) { watch.disconnect(); finish(); } });
    watch.observe(document.documentElement, { childList: true, subtree: true, characterData: true });'
  wd_value POST "/session/$1/execute/async" "$(jq -nc --arg s "$script" --arg c "$2" '{script: $s, args: [$c]}')" >/dev/null
}

: >"$work/signed-in.txt"
data_header="$here/tools/dev-vendor/fixture/dev_vendor_data.hpp"
org="$(sed -n 's/.*kOrgCodigo = "\([^"]*\)".*/\1/p' "$data_header")"
read -r login password < <(sed -n 's/.*{"u-[0-9]*", "\([^"]*\)", "\([^"]*\)", "[^"]*", true, false}.*/\1 \2/p' "$data_header" | head -1)
for ((i = 1; i <= runs; i++)); do
  home="$(fresh_home "signed-in-$i")"
  # env execs the driver, so $! is the driver itself and the program it starts is its child.
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" \
    WebKitWebDriver --port="$driver_port" >"$work/driver.log" 2>&1 &
  driver_pid=$!
  # The driver announces nothing when it listens: wait for its port, with a deadline.
  for _ in $(seq 200); do
    port_busy "$driver_port" && break
    kill -0 "$driver_pid" 2>/dev/null || { echo "startup: WebKitWebDriver ended: $(cat "$work/driver.log")" >&2; exit 1; }
    sleep 0.05
  done
  session="$(wd_value POST /session "$(jq -nc --arg bin "$halvern" \
    '{capabilities: {alwaysMatch: {"webkitgtk:browserOptions": {binary: $bin, args: []}}}}')" | jq -r .sessionId)"
  wd_value POST "/session/$session/timeouts" '{"script": 30000, "implicit": 0}' >/dev/null
  wait_until "$session" 'document.querySelector("#orgCodigo") !== null'
  for pair in "#orgCodigo=$org" "#login=$login" "#password=$password"; do
    id="$(element "$session" "${pair%%=*}")"
    wd_value POST "/session/$session/element/$id/value" "$(jq -nc --arg t "${pair#*=}" '{text: $t}')" >/dev/null
  done
  id="$(element "$session" 'button[type=submit]')"
  wd_value POST "/session/$session/element/$id/click" '{}' >/dev/null
  wait_until "$session" 'document.body.innerText.includes("de 23 resultados")'
  program_pid="$(ps -e -o pid=,ppid=,comm= | awk -v p="$driver_pid" '$2 == p && $3 == "halvern" { print $1 }' | head -1)"
  [[ -n $program_pid ]] || { echo "startup: the driven program is not a child of WebKitWebDriver" >&2; exit 1; }
  tree_memory "$program_pid" >>"$work/signed-in.txt"
  ((i == runs)) && import -window root "$shots/halvern-certificates.png"
  wd DELETE "/session/$session" >/dev/null || true
  kill "$driver_pid" 2>/dev/null || true
  wait "$driver_pid" 2>/dev/null || true
  driver_pid=""
done
kill "$vendor_pid" 2>/dev/null || true
vendor_pid=""

# --- the figures ----------------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
report() {  # label field unit scale
  local b h
  b="$(field "$work/baseline.txt" "$2" | median)"
  h="$(field "$work/halvern.txt" "$2" | median)"
  printf '%-34s baseline %9.1f %s   halvern %9.1f %s   ratio %s\n' "$1" "$(awk -v v="$b" -v s="$4" 'BEGIN { print v / s }')" "$3" \
    "$(awk -v v="$h" -v s="$4" 'BEGIN { print v / s }')" "$3" "$(ratio "$h" "$b")"
  printf '%-34s   baseline: %s\n%-34s   halvern:  %s\n' "" "$(field "$work/baseline.txt" "$2" | awk -v s="$4" '{ print $1 / s }' | stats)" \
    "" "$(field "$work/halvern.txt" "$2" | awk -v s="$4" '{ print $1 / s }' | stats)"
}
echo
echo "== start-up and memory (medians of $runs starts)"
report "start -> first command call" first_call_ms ms 1
report "start -> login screen drawn" drawn_ms ms 1
report "RSS, page up (login screen)" rss_kb MiB 1024
report "PSS, page up (login screen)" pss_kb MiB 1024
b_rss="$(field "$work/baseline.txt" rss_kb | median)"
b_pss="$(field "$work/baseline.txt" pss_kb | median)"
s_rss="$(field "$work/signed-in.txt" rss_kb | median)"
s_pss="$(field "$work/signed-in.txt" pss_kb | median)"
printf '%-34s baseline %9.1f MiB   halvern %9.1f MiB   ratio %s   (baseline: its page up)\n' "RSS, certificates screen, 23 rows" \
  "$(awk -v v="$b_rss" 'BEGIN { print v / 1024 }')" "$(awk -v v="$s_rss" 'BEGIN { print v / 1024 }')" "$(ratio "$s_rss" "$b_rss")"
printf '%-34s baseline %9.1f MiB   halvern %9.1f MiB   ratio %s\n' "PSS, certificates screen, 23 rows" \
  "$(awk -v v="$b_pss" 'BEGIN { print v / 1024 }')" "$(awk -v v="$s_pss" 'BEGIN { print v / 1024 }')" "$(ratio "$s_pss" "$b_pss")"
echo "processes counted: halvern $(field "$work/halvern.txt" processes | median), baseline $(field "$work/baseline.txt" processes | median)"
echo "targets: first call <= 1.15 x, login drawn <= 1.2 x, memory <= 1.15 x (page up) and <= 1.2 x (23 rows)"
echo "screenshots: $shots/halvern-login.png $shots/baseline-login.png $shots/halvern-certificates.png"

echo
echo "== binary size"
strip -o "$work/halvern.stripped" "$halvern"
strip -o "$work/baseline.stripped" "$baseline"
size_of() { stat -c %s "$1"; }
printf 'halvern stripped:  %d bytes (%.2f MB)   target < 4 MB (4000000 bytes)\n' "$(size_of "$work/halvern.stripped")" \
  "$(awk -v v="$(size_of "$work/halvern.stripped")" 'BEGIN { print v / 1e6 }')"
printf 'baseline stripped: %d bytes (%.2f MB)\n' "$(size_of "$work/baseline.stripped")" \
  "$(awk -v v="$(size_of "$work/baseline.stripped")" 'BEGIN { print v / 1e6 }')"
size "$work/halvern.stripped" | sed 's/^/  /'
echo "  largest symbols (nm --size-sort of the unstripped binary):"
nm --size-sort -S -C "$halvern" | tail -8 | while read -r _ size _ name; do printf '    %9d %s\n' "$((16#$size))" "$name"; done
