#!/usr/bin/env bash
# A network that vanishes under a run without a word: no FIN, no RST, every
# segment dropped, as when a switch loses power or a cable between two
# switches is pulled. The board sits behind ser2net in a network namespace
# of its own, joined to this one by a veth pair; the cut is the board's end
# of the pair going down, after which the kernel drops whatever is sent
# across it. Such a connection must read as closed within the bounds a
# pulled adapter has (docs/troubleshooting.md, "When the adapter is pulled
# out"):
#   - a DataFlash read under way ends within seconds, "Write" (7), with the
#     hang-up hint, and its file holds the whole blocks received before the
#     cut, equal to the board's DataFlash, and nothing else;
#   - the same inside TLS (rfc2217+tls://);
#   - a cut during the reboot wait ends after both reopen attempts with
#     "***ERROR: Could not reopen serial port", a hint and the status of a
#     port that cannot be opened (255), and nothing reaches any board after
#     the reboot request.
# Needs root (the namespace and the veth pair), ser2net and openssl: skipped,
# status 77, without them.
#
#   tests/network/vanishing_network_test.sh BUILD_DIR
set -uo pipefail
build=${1:?usage: vanishing_network_test.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/support/test_script.sh
. "$root/tests/support/test_script.sh"
[ "$(id -u)" = 0 ] || skip "needs root to build a network namespace and a veth pair"
ser2net=$(PATH=$PATH:/usr/sbin:/sbin command -v ser2net) ||
  skip "needs ser2net (scripts/install-deps installs it)"
command -v openssl >/dev/null || skip "needs openssl for the TLS case (scripts/install-deps installs it)"

. "$root/tests/support/boardsim.sh"
work=$(mktemp -d /tmp/boardctl-network-XXXXXX)
boardsim_remove_on_exit "$work"

# Names of this run's own: interface names have at most 15 characters.
ns=boardctl-vanish-$$
host_if=bcvh$$
board_if=bcvn$$
# Ends the boards, ser2net and any run still going (boardsim.sh), then
# takes the network down, whatever state the test stopped in.
network_cleanup() {
  boardsim_cleanup
  ip netns del "$ns" 2>/dev/null
  ip link del "$host_if" 2>/dev/null
}
trap network_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A /24 in 10.231.0.0/16 that no address or route of this host uses, picked
# from the process number so that two runs at once take different ones.
used=$(ip -4 -o addr show; ip -4 route show)
subnet=
for i in $(seq 0 249); do
  x=$((($$ + i) % 250))
  grep -qE "(^| )10\.231\.$x\." <<<"$used" && continue
  subnet=10.231.$x
  break
done
[ -n "$subnet" ] || skip "every 10.231.x.0/24 is in use on this host"
server=$subnet.2

ip netns add "$ns" 2>"$work/ip.err" || skip "cannot make a network namespace: $(cat "$work/ip.err")"
ip link add "$host_if" type veth peer name "$board_if" 2>"$work/ip.err" ||
  skip "cannot make a veth pair: $(cat "$work/ip.err")"
for step in "ip link set $board_if netns $ns" "ip addr add $subnet.1/24 dev $host_if" \
  "ip link set $host_if up" "ip netns exec $ns ip link set lo up" \
  "ip netns exec $ns ip addr add $server/24 dev $board_if" \
  "ip netns exec $ns ip link set $board_if up"; do
  read -r -a words <<<"$step"
  "${words[@]}" || fail "cannot set the network up: $step"
done

# Cuts the network: the board's end of the pair goes down, and the kernel
# drops what is sent into the pair from this end; nothing answers, nothing
# resets. restore_network undoes it.
cut_network() { ip netns exec "$ns" ip link set "$board_if" down || fail "cannot cut the network"; }
restore_network() { ip netns exec "$ns" ip link set "$board_if" up || fail "cannot restore the network"; }
# True when the server's host answers: a connect to a port where nothing
# listens is refused at once. One that times out got no answer.
server_answers() {
  [[ $(timeout 2 bash -c "exec 3<>/dev/tcp/$server/9" 2>&1) == *"Connection refused"* ]]
}
now_ms() { date +%s%3N; }

# Two boards behind one ser2net in the namespace, each on its own port:
# board A for the read under way, its DataFlash a random pattern (the rest
# of the chip erased), board B for the reboot wait.
head -c 65536 /dev/urandom >"$work/dataflash.bin"
cp "$work/dataflash.bin" "$work/dataflash.orig"
boardsim_start "$build" "$work/simA" --line-rate --dataflash "$work/dataflash.bin" \
  --trace "$work/simA.trace" || fail "board A did not start"
boardA=$BOARDSIM_PORT
boardsim_start "$build" "$work/simB" --line-rate --trace "$work/simB.trace" ||
  fail "board B did not start"
boardB=$BOARDSIM_PORT
# Board C, the same DataFlash, behind a TLS port.
cp "$work/dataflash.orig" "$work/dataflashC.bin"
boardsim_start "$build" "$work/simC" --line-rate --dataflash "$work/dataflashC.bin" \
  --trace "$work/simC.trace" || fail "board C did not start"
boardC=$BOARDSIM_PORT
bash "$root/tests/support/make_test_certs.sh" "$work/certs" || fail "cannot make the certificates"
cat >"$work/ser2net.yaml" <<YAML
connection: &boardA
  accepter: telnet(rfc2217),tcp(nodelay),$server,2001
  connector: serialdev,/dev/$boardA,38400n81,local
  options:
    kickolduser: false
    chardelay: false
connection: &boardB
  accepter: telnet(rfc2217),tcp(nodelay),$server,2002
  connector: serialdev,/dev/$boardB,38400n81,local
  options:
    kickolduser: false
    chardelay: false
connection: &boardC
  accepter: telnet(rfc2217),ssl(key=$work/certs/server.key,cert=$work/certs/server.pem),tcp(nodelay),$server,2003
  connector: serialdev,/dev/$boardC,38400n81,local
  options:
    kickolduser: false
    chardelay: false
YAML
ip netns exec "$ns" "$ser2net" -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" \
  >"$work/ser2net.log" 2>&1 &
boardsim_end_on_exit $!
# Listening is checked inside the namespace, so that no probe takes a board's
# port before the tool does.
listening() { [ -n "$(ip netns exec "$ns" ss -ltnH "sport = :$1")" ]; }
for port in 2001 2002 2003; do
  for _ in $(seq 100); do listening "$port" && break; sleep 0.05; done
  listening "$port" || fail "ser2net does not listen on $server:$port: $(cat "$work/ser2net.log")"
done
server_answers || fail "$server does not answer from this namespace"

# run_ends_within PID MS: waits until the run PID ends, at most MS. Sets
# ENDED_MS (the clock when its end was seen) and STATUS (its exit status).
# False, with the run killed, when it is still going at the bound.
run_ends_within() {
  local pid=$1 deadline=$(($(now_ms) + $2))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$(now_ms)" -gt "$deadline" ]; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      return 1
    fi
    sleep 0.1
  done
  ENDED_MS=$(now_ms)
  wait "$pid"
  STATUS=$?
}
# The distinct DataFlash addresses a board's trace shows read.
blocks_asked() { grep -o ' | DataFlash read 0x[0-9A-F]*' "$1" | sort -u | wc -l; }

# read_cut_under_way LABEL URL SIMTRACE [NAME=VALUE...]: a DataFlash read
# under way on URL, with the environment given. 30000 bytes are 228 blocks
# of 132 bytes, about 9 s at the line rate; the cut comes once the board has
# been asked for ten blocks, long before the end.
read_cut_under_way() {
  local label=$1 url=$2 trace=$3 out=$work/$1.bin
  shift 3
  env "$@" "$build/boardctl" -c "$url" -n -r 0 30000 "$out" >"$work/$label.out" \
    2>"$work/$label.err" &
  run=$!
  boardsim_end_on_exit "$run"
  for _ in $(seq 300); do
    [ "$(blocks_asked "$trace")" -ge 10 ] && break
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
  done
  [ "$(blocks_asked "$trace")" -ge 10 ] ||
    fail "$label: the read did not get under way: $(cat "$work/$label.out" "$work/$label.err")"
  kill -0 "$run" 2>/dev/null || fail "$label: the read ended before the network was cut"
  cut_network
  cut=$(now_ms)
  # With the user time-out the unacknowledged request fails the connection
  # about 2 s after it was sent, and every try after that fails at once: the
  # run ends some 2 s after the cut. Without it the network is a silent line:
  # each of the block's four tries waits out its 3 s read time-outs, and the
  # run gives up over 20 s after the cut without having seen a hang-up. 15 s
  # lies between the two, with room for a loaded machine.
  run_ends_within "$run" 15000 ||
    fail "$label: the read was still going 15 s after the network was cut: $(cat "$work/$label.err")"
  echo "$label: status $STATUS, $((ENDED_MS - cut)) ms after the cut"
  [ "$STATUS" = 7 ] ||
    fail "$label: status $STATUS, 7 (Write) expected: $(cat "$work/$label.out" "$work/$label.err")"
  grep -qF "hint: the connection to $url was closed" "$work/$label.err" ||
    fail "$label: no hang-up hint: $(cat "$work/$label.err")"
  # The board answered every block it was asked for before the cut, and
  # nothing after it reached the board; requests go one at a time, so the
  # tool holds every block but perhaps the last one asked for.
  local asked size
  asked=$(blocks_asked "$trace")
  size=$(stat -c %s "$out" 2>/dev/null) || fail "$label: no file"
  [ "$size" = $((asked * 132)) ] || [ "$size" = $(((asked - 1) * 132)) ] ||
    fail "$label: the file holds $size bytes; the board was asked for $asked blocks of 132"
  if [ "$size" -lt $((9 * 132)) ] || [ "$size" -ge 30000 ]; then
    fail "$label: the file holds $size bytes"
  fi
  cmp "$out" <(head -c "$size" "$work/dataflash.orig") ||
    fail "$label: the file differs from the board's DataFlash"
}

# A: a read under way over RFC 2217.
read_cut_under_way A "rfc2217://$server:2001" "$work/simA.trace"

# B: the reboot wait. The tool sends the reboot request, keeps the session
# open while the board is away, and the network goes 1 s into the wait.
restore_network
for _ in $(seq 20); do server_answers && break; sleep 0.5; done
server_answers || fail "B: $server does not answer after the network came back"
url=rfc2217://$server:2002
BOARDCTL_TRACE=$work/b.trace "$build/boardctl" -c "$url" -r 0 16 "$work/b.bin" \
  >"$work/b.out" 2>"$work/b.err" &
run=$!
boardsim_end_on_exit "$run"
for _ in $(seq 150); do
  grep -q -- '-- board away' "$work/simB.trace" && break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
grep -q -- '-- board away' "$work/simB.trace" ||
  fail "B: the board got no reboot request: $(cat "$work/b.out" "$work/b.err")"
sleep 1
kill -0 "$run" 2>/dev/null || fail "B: the run ended during the reboot wait before the cut"
cut_network
cut=$(now_ms)
# The keepalive probes end the held session while the tool waits; each of
# the two reopen attempts, 7 s apart, then waits 3 s for a connection that
# never comes: about 19 s after the cut, 20 s after the reboot request. The
# 30 s bound leaves 11 s for a loaded machine on what are nearly all sleeps.
# Without the probes the dead session would be taken up again as if the
# server had kept it: no reopen error, and requests sent into the void.
run_ends_within "$run" 30000 ||
  fail "B: the run was still going 30 s after the network was cut: $(cat "$work/b.out" "$work/b.err")"
echo "B: status $STATUS, $((ENDED_MS - cut)) ms after the cut"
[ "$STATUS" = 255 ] ||
  fail "B: status $STATUS, 255 (port not opened) expected: $(cat "$work/b.out" "$work/b.err")"
grep -qF "***ERROR: Could not reopen serial port $url" "$work/b.out" ||
  fail "B: no reopen error: $(cat "$work/b.out")"
grep -q "^hint: .*$server" "$work/b.err" || fail "B: no hint naming the server: $(cat "$work/b.err")"
# Both reopen attempts were made and failed; the reboot request is the only
# thing the tool sent, and the only thing the board received.
[ "$(grep -c -- "-- open $url failed" "$work/b.trace")" = 2 ] ||
  fail "B: not two failed reopen attempts: $(cat "$work/b.trace")"
[ "$(grep ' TX ' "$work/b.trace" | sed 's/.* | //')" = reboot ] ||
  fail "B: the tool sent more than the reboot request: $(cat "$work/b.trace")"
[ "$(grep -c ' RX ' "$work/simB.trace")" = 1 ] ||
  fail "B: the board received more than the reboot request: $(cat "$work/simB.trace")"
[ ! -s "$work/b.bin" ] || fail "B: the file holds bytes no board sent"

# C: a read under way inside TLS: the session reads as closed as the plain
# one does. The station's certificate names 127.0.0.1, not the namespace's
# address, so it is pinned.
restore_network
for _ in $(seq 20); do server_answers && break; sleep 0.5; done
server_answers || fail "C: $server does not answer after the network came back"
pin=$(openssl x509 -in "$work/certs/server.pem" -noout -fingerprint -sha256) ||
  fail "C: no fingerprint of the station's certificate"
read_cut_under_way C "rfc2217+tls://$server:2003" "$work/simC.trace" "BOARDCTL_TLS_PIN=$pin"
echo "ok"
