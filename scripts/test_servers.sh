# Starts the servers the tests talk to, on loopback, in a temporary directory; sourced by
# scripts/test. Exports FOLIO_TEST_PG (a libpq connection string) and FOLIO_TEST_REDIS_PORT.
folio_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

folio_start_test_servers() {
  FOLIO_TEST_DIR=$(mktemp -d /tmp/folio-test-servers.XXXXXX)
  chmod 755 "$FOLIO_TEST_DIR"
  local pgbin
  pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  local pgport
  pgport=$(folio_free_port)
  local pgdata="$FOLIO_TEST_DIR/pg"
  mkdir -p "$pgdata"
  local as_pg=()
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$pgdata"
    as_pg=(runuser -u postgres --)
  fi
  "${as_pg[@]}" "$pgbin/initdb" -D "$pgdata" -U postgres --auth=trust -E UTF8 >/dev/null
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -w -l "$pgdata/log" start \
    -o "-p $pgport -k $pgdata -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300" \
    >/dev/null
  "${as_pg[@]}" "$pgbin/psql" -h 127.0.0.1 -p "$pgport" -U postgres -qc \
    "CREATE USER blog PASSWORD 'blog-test-password' SUPERUSER" >/dev/null
  export FOLIO_TEST_PG_BIN="$pgbin" FOLIO_TEST_PG_DATA="$pgdata" FOLIO_TEST_PG_PORT="$pgport"
  export FOLIO_TEST_PG="host=127.0.0.1 port=$pgport user=blog password=blog-test-password"

  local rport
  rport=$(folio_free_port)
  redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
    --pidfile "$FOLIO_TEST_DIR/redis.pid" --logfile "$FOLIO_TEST_DIR/redis.log" --dir "$FOLIO_TEST_DIR"
  export FOLIO_TEST_REDIS_PORT="$rport"
}

folio_stop_test_servers() {
  [ -n "${FOLIO_TEST_DIR:-}" ] || return 0
  local as_pg=()
  [ "$(id -u)" -eq 0 ] && as_pg=(runuser -u postgres --)
  "${as_pg[@]}" "$FOLIO_TEST_PG_BIN/pg_ctl" -D "$FOLIO_TEST_PG_DATA" -m immediate stop >/dev/null 2>&1 || true
  [ -f "$FOLIO_TEST_DIR/redis.pid" ] && kill "$(cat "$FOLIO_TEST_DIR/redis.pid")" 2>/dev/null || true
  rm -rf "$FOLIO_TEST_DIR"
}
