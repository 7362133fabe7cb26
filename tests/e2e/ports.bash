# Ports for the end-to-end scripts, sourced by them.

# A port free on 127.0.0.1 at the moment of asking.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_port PORT [TRIES]: until something listens on 127.0.0.1:PORT, checking every 0.1 s
# (default 100 tries); false, with a line saying so, when nothing does.
wait_port() {
  for _ in $(seq "${2:-100}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1"
  return 1
}
