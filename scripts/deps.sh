# Installs the Debian packages Folio builds and tests with. Sourced by scripts/run and scripts/test.
# Usage: folio_install_deps build|test
folio_install_deps() {
  local want=(cmake g++ pkg-config libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
    libcurl4-openssl-dev libssl-dev libsqlite3-dev libpq-dev libcrypt-dev libhiredis-dev
    libcmark-gfm-dev libcmark-gfm-extensions-dev libutf8proc-dev libidn2-dev libgtest-dev
    libgmock-dev libbenchmark-dev python3 python3-yaml)
  if [ "$1" = test ]; then
    want+=(clang-14 libclang-rt-14-dev postgresql redis-server nginx wrk python3-aiosmtpd
      python3-bcrypt python3-feedparser libxml2-utils openssl ca-certificates curl sqlite3 chromium
      libnss3-tools prometheus)
    # The scripts build with these when they are installed.
    want+=(ccache ninja-build)
    # Any node of 18 or later serves the browser test; Debian's only when there is none.
    command -v node >/dev/null || want+=(nodejs)
    command -v npm >/dev/null || want+=(npm)
  fi
  local missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures the build directory `dir` from the source tree, with Ninja and ccache when they are
# installed. A directory first made with another generator keeps it.
folio_configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  local src
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local extra=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then extra+=(-G Ninja); fi
  command -v ccache >/dev/null && extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$src" -B "$dir" "${extra[@]}" "$@" >/dev/null
}

# Installs the node packages of the browser test (tests/browser) and of the API description's
# checks (tests/openapi) when they are missing or a lock file changed since the last install.
folio_install_browser_deps() {
  local tests dir
  tests=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests" && pwd)
  for dir in "$tests/browser" "$tests/openapi"; do
    cmp -s "$dir/package-lock.json" "$dir/node_modules/.folio-installed-lock" && continue
    echo "Installing the node packages of ${dir#"$tests/"}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) &&
      cp "$dir/package-lock.json" "$dir/node_modules/.folio-installed-lock"
  done
}
