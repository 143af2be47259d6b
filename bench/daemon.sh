#!/usr/bin/env bash
# The Release daemon on a database at its retention size (90 days of
# one-minute probes, 5000 switches), under wrk, beside nginx serving the
# daemon's own bytes of each answer and the sqlite3 shell running the same
# SQL. Everything stays on loopback: the probe target is this nginx, `ssh` is
# a stand-in that fails at once. Usage: bench/run daemon [rounds]
#   CORVANE_BENCH_EXE      a daemon executable to measure instead of building one
#   CORVANE_BENCH_SECONDS  seconds per wrk run (default 3)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-2}
seconds=${CORVANE_BENCH_SECONDS:-3}

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)

# --- tools, installed here when missing (no service may start meanwhile)
missing=()
command -v wrk >/dev/null || missing+=(wrk)
[[ -x /usr/sbin/nginx ]] || command -v nginx >/dev/null || missing+=(nginx-light)
command -v sqlite3 >/dev/null || missing+=(sqlite3)
command -v curl >/dev/null || missing+=(curl)
if ((${#missing[@]})); then
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    # Debian starts an installed web server at once unless this says no.
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
  "${sudo_cmd[@]}" rm -f "$policy"
  trap - EXIT
fi
nginx_exe=$(command -v nginx || echo /usr/sbin/nginx)

# --- the daemon
exe=${CORVANE_BENCH_EXE:-}
if [[ -z $exe ]]; then
  "$here/scripts/setup"
  cmake -S "$here" -B "$here/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON \
    -DCORVANE_TESTS=OFF >/dev/null
  cmake --build "$here/build-bench" --target corvane >/dev/null
  exe=$here/build-bench/corvane
fi

work=$(mktemp -d)
daemon_pid=
nginx_pid=
cleanup() {
  [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "no free port found" >&2
  exit 1
}
wait_port() {
  for _ in $(seq 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

nginx_port=$(free_port)
daemon_port=$(free_port)

# --- nginx: its own process, configuration and folders, on loopback
mkdir -p "$work/nginx/tmp" "$work/www" "$work/bin"
user_line=
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { }
  default_type application/json;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /gen_204 { return 204; }
    location = /api/status { alias $work/www/status.json; }
    location = /api/stats { alias $work/www/stats.json; }
    location = /api/history { alias $work/www/history.json; }
  }
}
EOF
touch "$work/www/status.json" "$work/www/stats.json" "$work/www/history.json"
"$nginx_exe" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_port "$nginx_port"

# --- the database: loopback settings before the daemon ever opens it
printf '#!/bin/sh\necho "ssh: connect to host 127.0.0.1 port 9: Connection refused" >&2\nexit 255\n' \
  >"$work/bin/ssh"
chmod 755 "$work/bin/ssh"
db=$work/corvane.db
ts="'%Y-%m-%dT%H:%M:%fZ'"
sqlite3 "$db" >/dev/null <<EOF
PRAGMA journal_mode = WAL;
CREATE TABLE config (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (strftime($ts,'now'))
) WITHOUT ROWID;
CREATE TABLE switch_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT NOT NULL DEFAULT (strftime($ts,'now')),
  from_node TEXT,
  to_node TEXT,
  reason TEXT NOT NULL,
  latency_ms INTEGER
);
CREATE INDEX idx_switch_history_ts ON switch_history(ts);
CREATE TABLE probe_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT NOT NULL DEFAULT (strftime($ts,'now')),
  reachable INTEGER NOT NULL,
  latency_ms INTEGER,
  selected_node TEXT
);
CREATE INDEX idx_probe_log_ts ON probe_log(ts);
INSERT INTO config(key, value) VALUES
  ('gen204_url', 'http://127.0.0.1:$nginx_port/gen_204'), ('gateway_override', '127.0.0.1'),
  ('ssh_port', '9'), ('push_url', '');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 129599)
INSERT INTO probe_log(ts, reachable, latency_ms, selected_node)
SELECT strftime($ts, 'now', '-' || (i * 60 + 30) || ' seconds'), i % 23 != 0,
       CASE WHEN i % 23 = 0 THEN NULL ELSE 20 + (i * 7) % 180 END, 'node' || (i % 12)
FROM n ORDER BY i DESC;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO switch_history(ts, from_node, to_node, reason, latency_ms)
SELECT strftime($ts, 'now', '-' || (i * 1555 + 7) || ' seconds'), 'node' || (i % 12),
       'node' || ((i + 1) % 12),
       CASE WHEN i % 50 = 0 THEN 'startup' WHEN i % 7 = 0 THEN 'manual' ELSE 'gen204_unreachable' END,
       CASE WHEN i % 3 = 0 THEN NULL ELSE 100 + i % 400 END
FROM n ORDER BY i DESC;
EOF

start_daemon() {
  local t0=$EPOCHREALTIME
  CORVANE_DB=$db CORVANE_LISTEN=127.0.0.1:$daemon_port PATH="$work/bin:$PATH" NO_COLOR=1 \
    "$exe" >"$work/daemon.out" 2>"$work/daemon.err" &
  daemon_pid=$!
  for _ in $(seq 1000); do
    grep -q ' listening ' "$work/daemon.out" 2>/dev/null && break
    sleep 0.005
  done
  local line
  line=$(grep -m1 ' listening ' "$work/daemon.out") || {
    cat "$work/daemon.out" "$work/daemon.err" >&2
    exit 1
  }
  local at
  at=$(date -d "${line%% *}" +%s.%N)
  start_ms=$(awk -v a="$at" -v b="$t0" 'BEGIN { printf "%.1f", (a - b) * 1000 }')
}
stop_daemon() {
  kill "$daemon_pid"
  wait "$daemon_pid" || true
  daemon_pid=
}
mib() { awk -v k="$1" '$1 == k":" { printf "%.1f", $2 / 1024 }' "/proc/$daemon_pid/status"; }

starts=()
for _ in 1 2 3 4 5; do
  start_daemon
  starts+=("$start_ms")
  stop_daemon
done
start_median=$(printf '%s\n' "${starts[@]}" | sort -n | sed -n 3p)

start_daemon
wait_port "$daemon_port"
sleep 0.5
idle_rss=$(mib VmRSS)
base=http://127.0.0.1:$daemon_port
for f in status stats; do
  curl -sf -o "$work/www/$f.json" "$base/api/$f"
done
curl -sf -o "$work/www/history.json" "$base/api/history?days=90"

# --- the sqlite3 shell, the same SQL
cat >"$work/stats.sql" <<EOF
SELECT COUNT(*), COALESCE(SUM(reachable),0), AVG(CASE WHEN reachable=1 THEN latency_ms END)
FROM probe_log WHERE ts >= (SELECT strftime($ts,'now','-7 days'));
SELECT COUNT(*) FROM switch_history WHERE ts >= (SELECT strftime($ts,'now','-1 days')) AND reason != 'startup';
SELECT COUNT(*) FROM switch_history WHERE ts >= (SELECT strftime($ts,'now','-7 days')) AND reason != 'startup';
SELECT COUNT(*) FROM switch_history WHERE ts >= (SELECT strftime($ts,'now','-90 days')) AND reason != 'startup';
EOF
cat >"$work/history.sql" <<EOF
SELECT json_object(
  'probes', json((SELECT json_group_array(json_object('id', id, 'latency_ms', latency_ms,
      'reachable', json(CASE WHEN reachable != 0 THEN 'true' ELSE 'false' END),
      'selected_node', selected_node, 'ts', ts))
    FROM (SELECT id, ts, reachable, latency_ms, selected_node FROM probe_log
          WHERE ts >= (SELECT strftime($ts,'now','-90 days')) ORDER BY ts DESC LIMIT 5000))),
  'switches', json((SELECT json_group_array(json_object('from_node', from_node, 'id', id,
      'latency_ms', latency_ms, 'reason', reason, 'to_node', to_node, 'ts', ts))
    FROM (SELECT id, ts, from_node, to_node, reason, latency_ms FROM switch_history
          WHERE ts >= (SELECT strftime($ts,'now','-90 days')) ORDER BY ts DESC LIMIT 5000))));
EOF
shell_same=no
if sqlite3 -batch "$db" ".read $work/history.sql" | head -c -1 | cmp -s - "$work/www/history.json"; then
  shell_same=yes
fi
# The shell's own timer around the statements (its start-up left out), the
# mean over runs after five to warm up.
shell_ms() { # script statements-per-run runs
  {
    echo ".timer on"
    echo ".output /dev/null"
    for ((i = 0; i < $3 + 5; i++)); do cat "$work/$1.sql"; done
  } >"$work/timed.sql"
  sqlite3 -batch "$db" <"$work/timed.sql" |
    awk -v per="$2" -v skip=5 '/^Run Time: real/ { t += $4; if (++n % per == 0) { if (n / per > skip) { sum += t; runs++ } t = 0 } }
      END { printf "%.3f", sum / runs * 1000 }'
}

# --- wrk: figures in ms; rate in requests per second
to_ms() { awk '{ v = $1; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } printf "%.3f", v }'; }
run_wrk() { # url threads connections -> "rate avg p50 p99"
  local out
  out=$(wrk -t"$2" -c"$3" -d"${seconds}s" --latency "$1")
  local rate avg p50 p99
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  avg=$(awk '/^    Latency/ { print $2 }' <<<"$out" | to_ms)
  p50=$(awk '$1 == "50%" { print $2 }' <<<"$out" | to_ms)
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out" | to_ms)
  echo "$rate $avg $p50 $p99"
}

declare -A sum
add() { sum[$1]=$(awk -v a="${sum[$1]:-0}" -v b="$2" 'BEGIN { print a + b }'); }
paths=("/api/status" "/api/stats" "/api/history?days=90")
stats_shell=0
history_shell=0
for ((r = 1; r <= rounds; r++)); do
  for p in "${paths[@]}"; do
    for who in corvane nginx; do
      url=$base$p
      [[ $who == nginx ]] && url=http://127.0.0.1:$nginx_port${p%%\?*}
      read -r rate _ _ p99 < <(run_wrk "$url" 4 64)
      add "$who $p rate" "$rate"
      add "$who $p p99" "$p99"
      read -r _ avg _ _ < <(run_wrk "$url" 1 1)
      add "$who $p one" "$avg"
    done
  done
  stats_shell=$(awk -v a="$stats_shell" -v b="$(shell_ms stats 4 200)" 'BEGIN { print a + b }')
  history_shell=$(awk -v a="$history_shell" -v b="$(shell_ms history 1 30)" 'BEGIN { print a + b }')
done
peak=$(mib VmHWM)
sleep 2
after_rss=$(mib VmRSS)

avg_of() { awk -v a="${sum[$1]}" -v n="$rounds" 'BEGIN { printf "%.3f", a / n }'; }
row() { # label value baseline-label baseline goal
  awk -v l="$1" -v v="$2" -v bl="$3" -v b="$4" -v g="$5" \
    'BEGIN { printf "%-44s %12.3f   %-22s %12.3f   %6.3f   %s\n", l, v, bl, b, (b > 0 ? v / b : 0), g }'
}
echo
echo "corvane: $exe"
echo "answers: status $(stat -c %s "$work/www/status.json") B, stats $(stat -c %s "$work/www/stats.json") B, history $(stat -c %s "$work/www/history.json") B"
echo "rounds: $rounds x ${seconds}s per wrk run, alternating corvane and nginx; the sqlite3 shell's history JSON is the daemon's bytes: $shell_same"
printf '%-44s %12s   %-22s %12s   %6s   %s\n' figure corvane baseline "" ratio goal
for p in "${paths[@]}"; do
  row "GET $p, 64 conns (req/s)" "$(avg_of "corvane $p rate")" nginx "$(avg_of "nginx $p rate")" ""
  row "GET $p, 64 conns p99 (ms)" "$(avg_of "corvane $p p99")" nginx "$(avg_of "nginx $p p99")" ""
  row "GET $p, one client (ms)" "$(avg_of "corvane $p one")" nginx "$(avg_of "nginx $p one")" ""
done
row "GET /api/stats, one client (ms)" "$(avg_of "corvane /api/stats one")" "sqlite3 shell" \
  "$(awk -v a="$stats_shell" -v n="$rounds" 'BEGIN { print a / n }')" "<= 0.3 ms"
row "GET /api/history?days=90, one client (ms)" "$(avg_of "corvane /api/history?days=90 one")" \
  "sqlite3 shell JSON" "$(awk -v a="$history_shell" -v n="$rounds" 'BEGIN { print a / n }')" "<= 1.0x"
echo "goals at 64 conns: status >= 0.5x nginx and p99 <= 5 ms; stats and history >= 0.1x nginx"
echo "start to \"listening\" (ms, median of 5): $start_median   [${starts[*]}]   goal <= 25"
echo "memory (MiB): idle $idle_rss, peak VmHWM $peak, 2 s after the load $after_rss   goal peak <= 64"
