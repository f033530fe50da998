# shellcheck shell=bash
# Simulated boards and serial device servers for the shell tests and the
# benchmarks: starts boardsim as a program (each board on its own
# pseudo-terminal) and ser2net in front of boards, waits until each is ready,
# and ends every one of them when the sourcing script exits. Source it:
#
#   . "$root/tests/support/boardsim.sh"
#   work=$(mktemp -d /tmp/boardctl-xxx-XXXXXX)
#   boardsim_remove_on_exit "$work"
#   boardsim_start "$build" "$work/sim1" --line-rate || exit 1
#   echo "board on /dev/$BOARDSIM_PORT, pid $BOARDSIM_PID"
#
# It sets an EXIT trap of its own: a script that sources it leaves its
# clean-up to boardsim_remove_on_exit and boardsim_end_on_exit.

boardsim_pids=()
boardsim_removals=()

# Ends every process started here (and every pid given to
# boardsim_end_on_exit), waits for them, then removes the registered paths.
boardsim_cleanup() {
  local pid
  for pid in "${boardsim_pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ ${#boardsim_removals[@]} -eq 0 ] || rm -rf "${boardsim_removals[@]}"
}
trap boardsim_cleanup EXIT

# PID is sent SIGTERM when the script exits.
boardsim_end_on_exit() { boardsim_pids+=("$1"); }
# PATH (a work directory) is removed when the script exits, after the boards end.
boardsim_remove_on_exit() { boardsim_removals+=("$1"); }

# boardsim_start BUILD_DIR BASE [BOARDSIM_OPTIONS...]
# Starts BUILD_DIR/boardsim with the options in the background, its standard
# output in BASE.txt and its standard error (the run summary at its end) in
# BASE.err, and waits up to 5 s for the name of its pseudo-terminal, the
# first line it prints. Sets BOARDSIM_PORT to that name ("pts/7": what
# boardctl -c takes) and BOARDSIM_PID. Returns 1, with a line on standard
# error, when no name came; the board is ended on exit either way.
boardsim_start() {
  local build=$1 base=$2
  shift 2
  "$build/boardsim" "$@" >"$base.txt" 2>"$base.err" &
  BOARDSIM_PID=$!
  boardsim_pids+=("$BOARDSIM_PID")
  local _
  for _ in $(seq 50); do [ -s "$base.txt" ] && break; sleep 0.1; done
  BOARDSIM_PORT=$(head -n 1 "$base.txt")
  [ -n "$BOARDSIM_PORT" ] && return 0
  echo "boardsim did not start: $(cat "$base.err")" >&2
  return 1
}

# boardsim_stop PID: ends the board (SIGTERM, so it writes its image and its
# summary) and waits until it has.
boardsim_stop() {
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# True when something listens on TCP port PORT of 127.0.0.1 (the kernel's
# table, in hex).
tcp_listening() {
  grep -q "^ *[0-9]*: 0100007F:$(printf '%04X' "$1") [0-9A-F:]* 0A " /proc/net/tcp
}

# free_tcp_ports N: prints N different TCP ports of 127.0.0.1, one a line,
# that nothing listens on now.
free_tcp_ports() {
  local count=$1 port used=" "
  while [ "$count" -gt 0 ]; do
    port=$((20000 + RANDOM % 30000))
    [[ $used == *" $port "* ]] && continue
    tcp_listening "$port" && continue
    used+="$port "
    echo "$port"
    count=$((count - 1))
  done
}

# ser2net_start CONFIG LOG PORT...: starts ser2net (from PATH, /usr/sbin or
# /sbin) on the YAML configuration CONFIG, its output in LOG, and waits up to
# 5 s until it listens on every TCP PORT. Sets SER2NET_PID. Returns 2 when
# ser2net is not installed, 1 (with its log on standard error) when it does
# not listen; it is ended on exit either way.
ser2net_start() {
  local config=$1 log=$2 ser2net port _
  shift 2
  ser2net=$(PATH=$PATH:/usr/sbin:/sbin command -v ser2net) || {
    echo "needs ser2net (scripts/install-deps installs it)" >&2
    return 2
  }
  "$ser2net" -n -u -c "$config" -P "$config.pid" >"$log" 2>&1 &
  SER2NET_PID=$!
  boardsim_pids+=("$SER2NET_PID")
  for port in "$@"; do
    for _ in $(seq 100); do tcp_listening "$port" && break; sleep 0.05; done
    tcp_listening "$port" || {
      echo "ser2net does not listen on $port: $(cat "$log")" >&2
      return 1
    }
  done
}

# ser2net_tls_start DEVICE DIR: serves the board on DEVICE (its port name,
# "pts/7", as boardsim_start sets BOARDSIM_PORT) through one ser2net with
# four ports on its line, all opening it at 38400 8N1: RFC 2217 and raw TCP,
# each plain and over TLS, so that a benchmark compares TLS with the plain
# protocol on the same board and server. All four carry the documented
# station's options: tcp(nodelay), kickolduser: false, chardelay: false.
# The keys and certificates go to DIR/certs (tests/support/make_test_certs.sh;
# the TLS ports show server.pem and ask for no client certificate), the
# configuration and the log to DIR. Sets SER2NET_RFC2217_URL, SER2NET_RAW_URL,
# SER2NET_RFC2217_TLS_URL and SER2NET_RAW_TLS_URL, SER2NET_TLS_CA (the file
# to give boardctl in BOARDCTL_TLS_CA) and SER2NET_PID. ser2net does not
# keep the four apart: one client at a time. Returns as ser2net_start, and
# 1 when the certificates cannot be made.
# shellcheck disable=SC2034 # the URLs are for the script that sources this
ser2net_tls_start() {
  local device=$1 dir=$2 certs=$2/certs rfc raw rfc_tls raw_tls
  bash "$(dirname "${BASH_SOURCE[0]}")/make_test_certs.sh" "$certs" || return 1
  read -r rfc raw rfc_tls raw_tls < <(free_tcp_ports 4 | tr '\n' ' ')
  local ssl="ssl(key=$certs/server.key,cert=$certs/server.pem)"
  # The options of the station's block in docs/stations.md ("Boards on the
  # network", and its TLS ports), alike on all four ports.
  local options='  options:
    kickolduser: false
    chardelay: false'
  cat >"$dir/ser2net.yaml" <<YAML
connection: &rfc2217
  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,$rfc
  connector: serialdev,/dev/$device,38400n81,local
$options
connection: &raw
  accepter: tcp(nodelay),127.0.0.1,$raw
  connector: serialdev,/dev/$device,38400n81,local
$options
connection: &rfc2217tls
  accepter: telnet(rfc2217),$ssl,tcp(nodelay),127.0.0.1,$rfc_tls
  connector: serialdev,/dev/$device,38400n81,local
$options
connection: &rawtls
  accepter: $ssl,tcp(nodelay),127.0.0.1,$raw_tls
  connector: serialdev,/dev/$device,38400n81,local
$options
YAML
  SER2NET_RFC2217_URL=rfc2217://127.0.0.1:$rfc
  SER2NET_RAW_URL=tcp://127.0.0.1:$raw
  SER2NET_RFC2217_TLS_URL=rfc2217+tls://127.0.0.1:$rfc_tls
  SER2NET_RAW_TLS_URL=tcp+tls://127.0.0.1:$raw_tls
  SER2NET_TLS_CA=$certs/ca.pem
  ser2net_start "$dir/ser2net.yaml" "$dir/ser2net.log" "$rfc" "$raw" "$rfc_tls" "$raw_tls"
}
