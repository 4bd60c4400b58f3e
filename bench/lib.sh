# Helpers shared by the benchmark scripts (sourced, not run).

# free_port: a TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# pause N: a sleep that a signal interrupts at once. The sleep joins the
# caller's `pids`, which its cleanup stops.
pause() {
  sleep "$1" &
  local s=$!
  pids+=("$s")
  wait "$s"
}

# whole_seconds PROGRAM N...: exits with status 2, naming PROGRAM, unless
# every N is a whole number of seconds above 0.
whole_seconds() {
  local prog=$1 n
  shift
  for n in "$@"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "$prog: not a whole number of seconds: $n" >&2; exit 2; }
  done
}
