#!/usr/bin/env bash
# Footprint of the running agent: resident memory, CPU time per report cycle, threads and open
# descriptors, measured from /proc while the agent reports every second to local peers.
#
#   bench/footprint.sh [-r RUNS] [-b BUILD_DIR] [--growth] [CYCLES]
#
# CYCLES: successful report cycles per run (default 120). --growth: 600 cycles, so that memory,
# threads and descriptors at cycle 100 and at cycle 600 can be compared (about ten minutes per
# run). RUNS: comma-separated list out of
#   http  node over HTTP     (anvil), collector and echo service over plain HTTP
#   ws    node over WebSocket (anvil), collector and echo service over plain HTTP
#   ipc   node over its Unix socket (anvil --ipc), collector and echo service over plain HTTP
#   tls   node over its Unix socket, collector and echo service over HTTPS (HTTP/2, test authority)
# default "http,ws,ipc,tls". BUILD_DIR (default $FOOTPRINT_BUILD_DIR, else build-footprint) is
# configured RelWithDebInfo (-O2 -g) and only node-agent is built.
#
# Every peer listens on 127.0.0.1 only: nginx serves the collector (200, empty body) and the echo
# service ("203.0.113.7") on ports of their own, so the agent pools one connection for each as it
# would with real hosts; anvil is the node.
#
# CPU time is utime+stime of the whole process (/proc/PID/stat, every thread, in clock ticks of
# 10 ms). The agent's one-second CPU sample is a sleep, so this is already the cost beyond it.
# Beside it: the median cycle from the threads' nanosecond run times, wake-ups per cycle, and a
# floor, a one-thread program making the same system calls, which shows what this host charges
# for them (on a busy virtual machine a wake-up after a second's sleep alone costs ~0.1 ms).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/failed_step.bash"

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() { sed -n '2,/^set -euo/p' "$0" | sed -n 's/^# \{0,1\}//p'; exit 2; }
cycles=120
runs=http,ws,ipc,tls
build=${FOOTPRINT_BUILD_DIR:-build-footprint}
while (($#)); do
  case $1 in
    -r) runs=${2:?}; shift 2 ;;
    -b) build=${2:?}; shift 2 ;;
    --growth) cycles=600; shift ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) cycles=$1; shift ;;
  esac
done
[[ $cycles =~ ^[0-9]+$ ]] && ((cycles >= 2)) || { echo "footprint: CYCLES must be a number >= 2" >&2; exit 2; }

# Targets.
anon_target_kib=$((3584))        # private anonymous resident memory <= 3.5 MiB
rss_target_kib=$((14 * 1024))    # total resident memory <= 14 MiB
cpu_target_plain_us=500          # <= 0.5 ms CPU per steady cycle, plain-HTTP peers
cpu_target_tls_us=1000           # <= 1 ms CPU per steady cycle, TLS on reused connections
# The growth check compares cycle 100 with the end; a few pages of allocator noise are not growth.
growth_slack_kib=32
mark=100                         # threads and descriptors are also shown at this cycle
# The steady window starts here: start-up, first connections and first allocations are done.
steady_from=$((cycles >= 400 ? 100 : cycles / 4))
((steady_from >= 1)) || steady_from=1

anvil=$root/.deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil
for tool in nginx openssl python3; do
  command -v "$tool" >/dev/null || { echo "footprint: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$anvil" ] || { echo "footprint: anvil is missing (bash scripts/setup.sh)" >&2; exit 1; }

build_type=RelWithDebInfo
# Two runs at once share one build: the second waits for the first one's build to finish.
mkdir -p "$build"
(
  flock 9
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=$build_type >/dev/null
  cmake --build "$build" --target node-agent >/dev/null
) 9>"$build/.footprint-build.lock"
agent_bin=$root/$build/node-agent
[[ $build = /* ]] && agent_bin=$build/node-agent

work=$(mktemp -d /tmp/node-agent-footprint-XXXXXX)
nginx_pid='' anvil_pid='' agent_pid=''
cleanup() {
  set +e
  for pid in $agent_pid $anvil_pid $nginx_pid; do kill "$pid" 2>/dev/null; done
  for pid in $agent_pid $anvil_pid $nginx_pid; do wait "$pid" 2>/dev/null; done
  exec 5<&- 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A throw-away authority and a server certificate for 127.0.0.1, trusted through SSL_CERT_FILE.
pki=$work/pki
mkdir -p "$pki" "$work/no-certs"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 \
  -subj "/CN=node-agent footprint CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$pki/server.key" -out "$pki/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$pki/ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 2 -extfile "$pki/ext" -out "$pki/server.pem" 2>/dev/null

collector_port=$(free_port) echo_port=$(free_port)
collector_tls_port=$(free_port) echo_tls_port=$(free_port) sink_port=$(free_port)
user_line=''
((EUID == 0)) && user_line='user root root;'
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
$user_line
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  log_format fp '\$server_port \$connection \$request_method \$request_uri \$server_protocol \$status \$request_length';
  access_log $work/access.log fp;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  # One connection per peer for the whole run, as with a collector that keeps connections open.
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  ssl_certificate $pki/server.pem;
  ssl_certificate_key $pki/server.key;
  # The collector answers 200 with an empty body once it has read the report. (Over HTTP/2,
  # "return" alone answers before the body arrives and resets the stream, so the agent would never
  # send the report; handing the request on makes nginx read the body first.)
  server { listen 127.0.0.1:$collector_port; location = /api/report { proxy_pass http://127.0.0.1:$sink_port; } }
  server {
    listen 127.0.0.1:$collector_tls_port ssl http2;
    location = /api/report { proxy_pass http://127.0.0.1:$sink_port; }
  }
  server { listen 127.0.0.1:$sink_port; access_log off; location / { return 200; } }
  server { listen 127.0.0.1:$echo_port; location = / { default_type text/plain; return 200 "203.0.113.7\n"; } }
  server { listen 127.0.0.1:$echo_tls_port ssl http2; location = / { default_type text/plain; return 200 "203.0.113.7\n"; } }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for port in $collector_port $collector_tls_port $echo_port $echo_tls_port $sink_port; do
  wait_port "$port" "$nginx_pid" || { echo "footprint: nginx did not start" >&2; cat "$work/nginx-error.log" >&2; exit 1; }
done

node_port=$(free_port)
node_ipc=$work/anvil.ipc
"$anvil" --host 127.0.0.1 --port "$node_port" --ipc "$node_ipc" --threads 1 >"$work/anvil.log" 2>&1 &
anvil_pid=$!
wait_port "$node_port" "$anvil_pid" || { echo "footprint: anvil did not start" >&2; cat "$work/anvil.log" >&2; exit 1; }
for _ in $(seq 50); do [ -S "$node_ipc" ] && break; sleep 0.1; done
[ -S "$node_ipc" ] || { echo "footprint: anvil made no IPC socket" >&2; exit 1; }

# One sample of the agent: cpu_ticks rss_kib anon_kib hwm_kib threads fds run_ns wakes. run_ns sums
# the nanosecond run times of the live threads (schedstat), fine enough to cost each cycle alone;
# wakes sums their voluntary context switches: each is a wait that ended, so a wake-up.
sample() {
  local pid=$1 line rest fields key value rss=0 anon=0 hwm=0 threads=0
  read -r line <"/proc/$pid/stat"
  rest=${line##*) }
  read -r -a fields <<<"$rest"
  # Fields 14 and 15 of the line (utime, stime) are the 12th and 13th after the name.
  local ticks=$((fields[11] + fields[12]))
  while read -r key value _; do
    case $key in
      VmRSS:) rss=$value ;;
      RssAnon:) anon=$value ;;
      VmHWM:) hwm=$value ;;
      Threads:) threads=$value ;;
    esac
  done <"/proc/$pid/status"
  local fds=(/proc/"$pid"/fd/*)
  local run_ns=0 wakes=0 task ns
  for task in /proc/"$pid"/task/*; do
    read -r ns _ <"$task/schedstat" && run_ns=$((run_ns + ns))
    while read -r key value; do
      [ "$key" = voluntary_ctxt_switches: ] && wakes=$((wakes + value))
    done <"$task/status"
  done
  echo "$ticks $rss $anon $hwm $threads ${#fds[@]} $run_ns $wakes"
}

hz=$(getconf CLK_TCK)
summary=()

# A yardstick for the CPU figures on this machine: one thread that makes the same system calls as
# a plain-HTTP cycle (/proc/stat around a one-second sleep, meminfo, statfs, a UDP connect, the
# node call on its Unix socket, two HTTP/1.1 exchanges on kept-alive connections) and nothing else.
# On a busy machine every wake-up starts with cold caches, and this floor shows how much of a
# cycle's CPU time that alone costs.
floor_us='' floor_wake_us=''
measure_floor() {
  cat >"$work/floor.cpp" <<'CPP'
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
static double cpuMicros() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}
static int dialTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, (sockaddr*)&a, sizeof a) != 0) exit(1);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}
static void exchange(int fd, const std::string& request) {
  char buf[16384];
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 || recv(fd, buf, sizeof buf, 0) <= 0) exit(1);
}
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  int collectorPort = atoi(argv[1]), echoPort = atoi(argv[2]), cycles = atoi(argv[4]);
  int collector = dialTcp(collectorPort), echo = dialTcp(echoPort);
  int node = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  strncpy(u.sun_path, argv[3], sizeof u.sun_path - 1);
  if (connect(node, (sockaddr*)&u, sizeof u) != 0) return 1;
  std::string body(430, 'x');
  std::string post = "POST /api/report HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(collectorPort) +
                     "\r\nUser-Agent: floor\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nContent-Type: application/json\r\n\r\n" + body;
  std::string get = "GET /?format=text HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(echoPort) +
                    "\r\nUser-Agent: floor\r\n\r\n";
  std::string call = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_blockNumber\"}\n";
  char buf[4096];
  const int warm = 3;
  double start = 0, asleep = 0;
  for (int i = 0; i < warm + cycles; ++i) {
    if (i == warm) start = cpuMicros();
    int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    read(fd, buf, 512);
    close(fd);
    double beforeSleep = cpuMicros();
    sleep(1);
    if (i >= warm) asleep += cpuMicros() - beforeSleep;
    fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    read(fd, buf, 512);
    close(fd);
    fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    while (read(fd, buf, sizeof buf) > 0) {}
    close(fd);
    struct statfs s;
    statfs("/", &s);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, "8.8.8.8", &a.sin_addr);
    connect(udp, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(udp, (sockaddr*)&a, &len);
    close(udp);
    exchange(node, call);
    exchange(echo, get);
    exchange(collector, post);
    if (write(2, "2000/01/01 00:00:00 Successfully reported status\n", 49) < 0) return 1;
  }
  printf("%.0f %.0f\n", (cpuMicros() - start) / cycles, asleep / cycles);
}
CPP
  g++ -O2 -o "$work/floor" "$work/floor.cpp" || return 0
  read -r floor_us floor_wake_us < <("$work/floor" "$collector_port" "$echo_port" "$node_ipc" "$floor_cycles" 2>/dev/null) || floor_us=''
}

# Runs the agent for one transport and fills the summary; the per-cycle samples go to a CSV.
run_one() {
  local name=$1 node_url server echo_url tls=0 cpu_target_us
  case $name in
    http) node_url=http://127.0.0.1:$node_port ;;
    ws) node_url=ws://127.0.0.1:$node_port ;;
    ipc) node_url=$node_ipc ;;
    tls) node_url=$node_ipc; tls=1 ;;
    *) echo "footprint: unknown run $name" >&2; exit 2 ;;
  esac
  if ((tls)); then
    server=https://127.0.0.1:$collector_tls_port echo_url=https://127.0.0.1:$echo_tls_port/?format=text
    cpu_target_us=$cpu_target_tls_us
  else
    server=http://127.0.0.1:$collector_port echo_url=http://127.0.0.1:$echo_port/?format=text
    cpu_target_us=$cpu_target_plain_us
  fi

  local log=$work/$name.log csv=$work/$name.csv fifo=$work/$name.fifo
  : >"$work/access.log"
  kill -USR1 "$nginx_pid" 2>/dev/null || true  # reopen the emptied access log
  rm -f "$fifo"
  mkfifo "$fifo"
  env -i PATH=/usr/bin:/bin TZ=UTC PUBLIC_IP_URL="$echo_url" \
    SSL_CERT_FILE="$pki/ca.pem" SSL_CERT_DIR="$work/no-certs" \
    "$agent_bin" -server "$server" -local-rpc "$node_url" -name-tag footprint -interval 1s \
    2>"$fifo" &
  agent_pid=$!
  exec 5<"$fifo"

  local ok=0 failed=0 line load_start
  load_start=$(cut -d' ' -f1 /proc/loadavg)
  echo "cycle,cpu_ticks,rss_kib,anon_kib,hwm_kib,threads,fds,run_ns,wakes" >"$csv"
  while ((ok < cycles)); do
    # Every wait of a cycle is bounded (node 30 s, echo service 10 s, report 30 s, disks 5 s):
    # a longer silence is a stall.
    if ! IFS= read -r -t 90 line <&5; then
      if kill -0 "$agent_pid" 2>/dev/null; then
        echo "footprint: $name: the agent stalled after $ok cycles; where its threads wait:" >&2
        for task in /proc/"$agent_pid"/task/*; do
          echo "  thread ${task##*/}: $(cat "$task/wchan" 2>/dev/null)" >&2
          sed 's/^/    /' "$task/stack" >&2 2>/dev/null || true
        done
      else
        local status=0
        wait "$agent_pid" || status=$?
        echo "footprint: $name: the agent ended (status $status) after $ok cycles" >&2
      fi
      tail -n 5 "$log" >&2 || true
      exit 1
    fi
    printf '%s\n' "$line" >>"$log"
    case $line in
      *"Successfully reported status") ;;
      *"Failed to report to server"*) failed=$((failed + 1)); ((failed < 10)) || { echo "footprint: $name: reports fail: $line" >&2; exit 1; }; continue ;;
      *) continue ;;
    esac
    ok=$((ok + 1))
    local s
    s=$(sample "$agent_pid")
    echo "$ok,${s// /,}" >>"$csv"
  done
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=''
  exec 5<&-

  local connections
  connections=$(cut -d' ' -f1,2 "$work/access.log" | sort -u | wc -l)
  local requests report_bytes
  requests=$(wc -l <"$work/access.log")
  report_bytes=$(awk '$3 == "POST" { n++; b += $7 } END { printf "%.0f", n ? b / n : 0 }' "$work/access.log")

  # Figures from the samples.
  local row
  row=$(awk -F, -v first=1 -v steady="$steady_from" -v mark="$mark" -v last="$cycles" \
    -v hz="$hz" '
    NR == 1 { next }
    {
      c = $1; ticks[c] = $2; rss[c] = $3; anon[c] = $4; hwm[c] = $5; thr[c] = $6; fd[c] = $7
      if ($4 > maxanon) maxanon = $4
      if ($3 > maxrss) maxrss = $3
    }
    END {
      m = (mark <= last) ? mark : last
      first_cpu_us = ticks[first] * 1e6 / hz
      steady_us = (ticks[last] - ticks[steady]) * 1e6 / hz / (last - steady)
      printf "%d %d %d %d %d %d %d %.0f %.0f %d %d %d %d %d %d %d %d %d\n",
        rss[first], anon[first], hwm[first], rss[last], anon[last], hwm[last], maxanon,
        first_cpu_us, steady_us, thr[m], fd[m], thr[last], fd[last], m,
        rss[m], anon[m], maxrss, ticks[last]
    }' "$csv")
  # The median cycle: a cycle that a busy machine happened to slow down does not move it. The mean
  # and the 90th percentile beside it show how much such cycles weigh.
  local median_us mean_us p90_us
  read -r median_us mean_us p90_us < <(awk -F, -v steady="$steady_from" 'NR > 1 && $1 >= steady { if (seen) print ($8 - prev) / 1000; prev = $8; seen = 1 }' "$csv" |
    sort -n | awk '{ v[NR] = $1; sum += $1 }
      END { if (NR) printf "%.0f %.0f %.0f\n", v[int((NR + 1) / 2)], sum / NR, v[int((NR * 9 + 9) / 10)]; else print "0 0 0" }')
  local wakes_per_cycle
  wakes_per_cycle=$(awk -F, -v steady="$steady_from" -v last="$cycles" '
    NR > 1 && $1 == steady { from = $9 } NR > 1 && $1 == last { to = $9 }
    END { printf "%.1f", (to - from) / (last - steady) }' "$csv")
  local f_rss f_anon f_hwm e_rss e_anon e_hwm max_anon first_cpu_us steady_us thr_m fd_m thr_e fd_e m m_rss m_anon max_rss total_ticks
  read -r f_rss f_anon f_hwm e_rss e_anon e_hwm max_anon first_cpu_us steady_us thr_m fd_m thr_e fd_e m m_rss m_anon max_rss total_ticks <<<"$row"

  verdict() { if (($1 <= $2)); then echo PASS; else echo OVER; fi; }
  mib() { awk -v k="$1" 'BEGIN { printf "%.2f MiB", k / 1024 }'; }
  ms() { awk -v u="$1" 'BEGIN { printf "%.2f ms", u / 1000 }'; }

  local v_anon v_rss v_cpu growth_text v_growth
  v_anon=$(verdict "$max_anon" "$anon_target_kib")
  v_rss=$(verdict "$e_hwm" "$rss_target_kib")
  v_cpu=$(verdict "$steady_us" "$cpu_target_us")
  if ((cycles > m)); then
    local d_rss=$((e_rss - m_rss)) d_anon=$((e_anon - m_anon)) d_thr=$((thr_e - thr_m)) d_fd=$((fd_e - fd_m))
    growth_text="cycle $m..$cycles: VmRSS ${d_rss} KiB, RssAnon ${d_anon} KiB, threads ${d_thr}, fds ${d_fd}"
    if ((d_rss <= growth_slack_kib && d_anon <= growth_slack_kib && d_thr <= 0 && d_fd <= 0)); then
      v_growth=PASS
    else
      v_growth=OVER
    fi
    ((cycles >= 600)) || v_growth="$v_growth (cycles $m..$cycles only; the check asks for 600)"
  else
    growth_text="run ends at cycle $m: no growth window"
    v_growth="n/a"
  fi

  local peers="collector+echo plain HTTP"
  ((tls)) && peers="collector+echo HTTPS (HTTP/2, test CA)"
  echo
  echo "== $name: node $node_url; $peers; $cycles cycles ($failed failed reports), agent $build_type"
  echo "   nginx saw $requests requests on $connections connection(s), reports of $report_bytes bytes each as received; load average $load_start at the start, $(cut -d' ' -f1 /proc/loadavg) at the end ($(nproc) CPUs)"
  printf '   %-34s %-14s %-16s %-14s %s\n' "figure" "first cycle" "end (cycle $cycles)" "target" "verdict"
  printf '   %-34s %-14s %-16s %-14s %s\n' "private anonymous (RssAnon)" "$(mib "$f_anon")" "$(mib "$e_anon")" "<= 3.5 MiB" "$v_anon (max $(mib "$max_anon"))"
  printf '   %-34s %-14s %-16s %-14s %s\n' "resident (VmRSS)" "$(mib "$f_rss")" "$(mib "$e_rss")" "" "max $(mib "$max_rss")"
  printf '   %-34s %-14s %-16s %-14s %s\n' "peak resident (VmHWM)" "$(mib "$f_hwm")" "$(mib "$e_hwm")" "<= 14 MiB" "$v_rss"
  printf '   %-34s %-14s %-16s %-14s %s\n' "CPU (utime+stime)" "$(ms "$first_cpu_us")" "$(ms "$steady_us")/cycle" "<= $(ms "$cpu_target_us")" "$v_cpu (cycles $steady_from..$cycles)"
  printf '   %-34s %-14s %-16s %-14s %s\n' "CPU, median cycle (schedstat)" "" "$(ms "$median_us")/cycle" "<= $(ms "$cpu_target_us")" "$(verdict "$median_us" "$cpu_target_us") (mean $(ms "$mean_us"), 90th percentile $(ms "$p90_us"))"
  printf '   %-34s %-14s %-16s\n' "wake-ups (all threads)" "" "$wakes_per_cycle/cycle"
  printf '   %-34s %-14s %-16s %-14s %s\n' "threads" "at $m: $thr_m" "$thr_e" "no growth" ""
  printf '   %-34s %-14s %-16s %-14s %s\n' "open descriptors" "at $m: $fd_m" "$fd_e" "no growth" ""
  printf '   %-34s %s: %s\n' "growth" "$growth_text" "$v_growth"

  summary+=("| $name | $cycles | $(mib "$f_anon") / $(mib "$e_anon") | $(mib "$e_rss") / $(mib "$e_hwm") | $(ms "$first_cpu_us") | $(ms "$steady_us") ($(ms "$median_us")) | $thr_m / $thr_e | $fd_m / $fd_e | $v_anon $v_rss $v_cpu | ${v_growth%% *}$( ((cycles >= 600 || cycles <= m)) || echo " ($m..$cycles)") |")
}

echo "node-agent footprint: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $build_type build in $build"
echo "CPU = utime+stime of all threads (ticks of $((1000 / hz)) ms); the one-second CPU sample is a sleep, so this is the cost beyond it."
floor_cycles=$((cycles < 30 ? cycles : 30))
measure_floor
if [ -n "$floor_us" ]; then
  echo "Floor (same system calls, one thread, no libraries, plain HTTP, 4 wake-ups, $floor_cycles cycles): $(awk -v u="$floor_us" 'BEGIN { printf "%.2f", u / 1000 }') ms CPU per cycle, of which the wake-up from the one-second sleep alone $(awk -v u="$floor_wake_us" 'BEGIN { printf "%.2f", u / 1000 }') ms"
fi
IFS=, read -r -a run_list <<<"$runs"
for name in "${run_list[@]}"; do run_one "$name"; done

echo
echo "| run | cycles | RssAnon first / end | VmRSS end / VmHWM | CPU first cycle | CPU per steady cycle (median) | threads @$mark / end | fds @$mark / end | anon, resident, CPU | growth |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${summary[@]}"
echo "Targets: RssAnon <= 3.5 MiB, VmHWM <= 14 MiB, CPU <= 0.5 ms/cycle (plain HTTP) or <= 1 ms/cycle (TLS), no growth between cycle 100 and 600."
