#!/usr/bin/env bash
# ACME orders completed per second, end to end, with each store of the ACME server.
#
# Starts the quickstart's stack (scripts/local-ca.sh: the Kova emulator, a SoftHSM2
# token for the intermediate's key, `morwick run`) with an acme section, once on the
# embedded SQLite store and once on a PostgreSQL server of Debian's `postgresql` that
# the script starts itself (initdb and postgres in its temporary directory, on
# 127.0.0.1, password authentication, defaults otherwise: fsync on). For each store,
# --runs times, a client registers with External Account Binding and then completes
# --orders orders for "localhost", --concurrency at a time: newOrder, the
# authorization fetched, http-01 answered by the client's own responder on 127.0.0.1,
# the authorization polled until valid (after 10 ms, then less and less often),
# finalize, download. The client (--client) is build/bench/acme_orders (C++, one
# account per worker; the default) or bench/acme_orders.py (Debian's python3-acme,
# one account), which uses about twice Morwick's processor time per order and so
# takes much of a small machine from the server.
# The table shows the median of the runs: orders per second, the latency of one order,
# and the processor time per order of Morwick, of the PostgreSQL server's processes
# and of the client. The machine's load is printed
# before and after each run: on a shared machine the figures vary with it.
# Everything started is stopped, and the temporary directory removed, on exit.
#
# Usage: bench/acme_orders.sh [--orders 100] [--concurrency 4] [--runs 3]
#                             [--stores "sqlite postgres"] [--client cpp|python]
#                             [--json FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

orders=100 concurrency=4 runs=3 stores="sqlite postgres" client=cpp json_file=""
while (($#)); do
  case $1 in
    --orders) orders=$2; shift 2 ;;
    --concurrency) concurrency=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --stores) stores=$2; shift 2 ;;
    --client) client=$2; shift 2 ;;
    --json) json_file=$2; shift 2 ;;
    -h | --help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case $client in
  cpp) client_cmd=(build/bench/acme_orders) ;;
  python)
    client_cmd=(/usr/bin/python3 bench/acme_orders.py)
    /usr/bin/python3 -c 'import acme' 2>/dev/null ||
      { echo "python3-acme is missing: apt-get install python3-acme" >&2; exit 1; } ;;
  *) echo "unknown client $client (known: cpp, python)" >&2; exit 2 ;;
esac
pg_bin=/usr/lib/postgresql/15/bin
case " $stores " in *" postgres "*) [ -x "$pg_bin/initdb" ] ||
  { echo "the PostgreSQL server is missing: apt-get install postgresql" >&2; exit 1; } ;; esac

cmake --preset default >/dev/null
cmake --build build -j2 --target morwick kova-emulator acme_orders >&2
source scripts/local-ca.sh
local_ca_begin acme-orders

# start_postgres: a server in $work/pg on a free port, stopped with the rest (before the
# emulator, after morwick); its connection string, with the password, goes to
# $work/pg.conn (readable by this user only).
start_postgres() {
  local as=() pg_port password
  mkdir -p "$work/pg"
  password=$(openssl rand -hex 16)
  (umask 077 && echo "$password" >"$work/pg/password")
  if [ "$(id -u)" = 0 ]; then
    # PostgreSQL refuses to run as root. Its user may pass through $work (whose files
    # are readable by their owner only) to its own directory.
    local user=postgres
    id "$user" >/dev/null 2>&1 || user=nobody
    chmod 711 "$work"
    chown "$user" "$work/pg" "$work/pg/password"
    as=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups --)
  fi
  pg_port=$(local_ca_free_port)
  "${as[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U morwick --pwfile="$work/pg/password" \
    --auth=scram-sha-256 -E UTF8 >"$work/pg/setup.log" 2>&1 ||
    { cat "$work/pg/setup.log" >&2; exit 1; }
  "${as[@]}" "$pg_bin/postgres" -D "$work/pg/data" -p "$pg_port" -k "$work/pg" \
    -c listen_addresses=127.0.0.1 >"$work/pg/server.log" 2>&1 &
  pg_pid=$!
  local_ca_track "$pg_pid"
  for _ in $(seq 100); do "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" && break; sleep 0.1; done
  "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" ||
    { cat "$work/pg/server.log" >&2; echo "PostgreSQL did not start" >&2; exit 1; }
  (umask 077 && echo "host=127.0.0.1 port=$pg_port user=morwick password=$password dbname=postgres" \
    >"$work/pg.conn")
}

local_ca_token
local_ca_emulator '[]'
local_ca_eab_key
readyz_port=$(local_ca_free_port)

# start_morwick STORE-YAML: morwick with the ACME server on that store and no rate
# limit that the runs would reach.
start_morwick() {
  acme_port=$(local_ca_free_port)
  http01_port=$(local_ca_free_port)
  local_ca_run "$(local_ca_acme_yaml bench "$acme_port" "$http01_port" "$1")
  rateLimits:
    ordersPerAccountPerHour: 1000000
    requestsPerAddressPerMinute: 1000000" "$readyz_port" --metrics-port 0 \
    --public-server-port "$(local_ca_free_port)"
}

# The processor time (user and system, seconds) that the processes PID... have used.
cpu_of() {
  local pid total=0
  for pid in "$@"; do
    total=$(awk -v hz="$(getconf CLK_TCK)" -v t="$total" '{ print t + ($14 + $15) / hz }' \
      "/proc/$pid/stat" 2>/dev/null || echo "$total")
  done
  echo "$total"
}
# The database server's processes: PostgreSQL's postmaster and its children (one
# backend per pooled connection of Morwick's); none for SQLite, which runs in Morwick.
db_pids() { [ "$store" != postgres ] || echo "$pg_pid" $(ps -o pid= --ppid "$pg_pid"); }

echo "machine load before: $(uptime)" >&2
for store in $stores; do
  case $store in
    sqlite) start_morwick "sqlitePath: $work/acme/acme.db" ;;
    postgres) start_postgres; start_morwick "postgresConnectionFile: $work/pg.conn" ;;
    *) echo "unknown store $store (known: sqlite, postgres)" >&2; exit 2 ;;
  esac
  for r in $(seq "$runs"); do
    cpu_before=$(cpu_of "$morwick_pid")
    db_before=$(cpu_of $(db_pids))
    out=$("${client_cmd[@]}" --directory "https://localhost:$acme_port/acme/acme/directory" \
      --ca "$root_ca" --eab-kid bench --eab-hmac-key "$eab_key" --http01-port "$http01_port" \
      --orders "$orders" --concurrency "$concurrency") || true
    [ -n "$out" ] || { tail -20 "$work/morwick.log" >&2; echo "$store: the client failed" >&2; exit 1; }
    cpu_after=$(cpu_of "$morwick_pid")
    db_after=$(cpu_of $(db_pids))
    printf '{"store": "%s", "server_cpu_s": %s, "db_cpu_s": %s, "load": "%s", "figures": %s}\n' \
      "$store" "$(awk "BEGIN { print $cpu_after - $cpu_before }")" \
      "$(awk "BEGIN { print $db_after - $db_before }")" "$(cut -d' ' -f1-3 /proc/loadavg)" "$out" \
      >>"$work/results.jsonl"
    python3 -c 'import json,sys; r=json.loads(sys.argv[2]); f=r["figures"]; n=max(1, f["completed"]); print("  %-8s %7.2f orders/s  p50 %7.1f ms  p99 %7.1f ms  cpu ms/order: morwick %5.1f  database %5.1f  client %5.1f (%.0f%% of a core)  errors %d  load %s" % (sys.argv[1], f["orders_per_second"], f["p50_ms"], f["p99_ms"], 1000 * r["server_cpu_s"] / n, 1000 * r["db_cpu_s"] / n, f["client_cpu_ms_per_order"], 100 * f["client_cpu_share"], f["errors"], r["load"])); [print("    error:", e[:300]) for e in f["first_errors"]]' \
      "$store" "$(tail -1 "$work/results.jsonl")" >&2
  done
done
echo "machine load after: $(uptime)" >&2

python3 - "$work/results.jsonl" "$json_file" "$runs" "$orders" "$concurrency" "$client" <<'PY'
import json, statistics, sys
results, json_file, runs, orders, concurrency, client = sys.argv[1:7]
by = {}
for r in map(json.loads, open(results)):
    by.setdefault(r["store"], []).append(r)
print(f"medians of {runs} runs of {orders} orders, {concurrency} at a time, client {client}")
print("| store | orders/s | p50 ms | p99 ms | cpu ms/order: morwick | database | client | errors |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
summary = {}
for store, rows in by.items():
    med = lambda f: statistics.median(f(r) for r in rows)
    s = {"orders_per_second": med(lambda r: r["figures"]["orders_per_second"]),
         "p50_ms": med(lambda r: r["figures"]["p50_ms"]),
         "p99_ms": med(lambda r: r["figures"]["p99_ms"]),
         "server_cpu_ms_per_order": med(lambda r: 1000 * r["server_cpu_s"] / max(1, r["figures"]["completed"])),
         "database_cpu_ms_per_order": med(lambda r: 1000 * r["db_cpu_s"] / max(1, r["figures"]["completed"])),
         "client_cpu_ms_per_order": med(lambda r: r["figures"]["client_cpu_ms_per_order"]),
         "errors": sum(r["figures"]["errors"] for r in rows),
         "runs": [{"orders_per_second": r["figures"]["orders_per_second"], "load": r["load"]} for r in rows]}
    summary[store] = s
    print(f"| {store} | {s['orders_per_second']:.2f} | {s['p50_ms']:.1f} | {s['p99_ms']:.1f} "
          f"| {s['server_cpu_ms_per_order']:.1f} | {s['database_cpu_ms_per_order']:.1f} "
          f"| {s['client_cpu_ms_per_order']:.1f} | {s['errors']} |")
if json_file:
    with open(json_file, "w") as out:
        json.dump(summary, out, indent=2)
        out.write("\n")
PY
