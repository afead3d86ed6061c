# Sourced first thing by the benchmark scripts that start servers: ports for them, leased
# below the kernel's ephemeral range (pkg/testutil/ports.py) and held until the script and
# everything it started have ended, so a server restarted on its port finds it free. The
# script runs again in its own place with the leases (BENCH_PORTS); free_port prints the
# next one, in a command substitution too.
#   BENCH_PORT_COUNT  how many to lease (default 32)
if [ -z "${BENCH_PORTS:-}" ]; then
  exec python3 "$root/pkg/testutil/ports.py" exec "BENCH_PORTS=${BENCH_PORT_COUNT:-32}" -- \
    "$0" "$@"
fi
# One pipe shared by every subshell: each read takes one port off it.
exec {bench_ports_fd}< <(tr ' ' '\n' <<<"$BENCH_PORTS")
free_port() {
  local port
  read -r port <&"$bench_ports_fd" || { echo "every leased port is in use (BENCH_PORT_COUNT)" >&2; return 1; }
  echo "$port"
}
