#!/usr/bin/env bash
# Builds the Debian packages from a clean copy of the tree, checks them with
# lintian, installs them on this machine (as root), builds examples/qvinfo.c
# against the installed package with pkg-config and with find_package, runs
# it, starts the packaged qvserve as its systemd unit would, and purges the
# packages again. Slow: the package build compiles the whole library.
#   scripts/check-packages.sh [OUTPUT_DIR]   keeps the .deb files in OUTPUT_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(qvserve libqvlib-dev libqvlib6)

[ "$(id -u)" -eq 0 ] || { echo "check-packages: run as root (it installs packages)"; exit 1; }
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "check-packages: $p is installed already; purge it first (dpkg -P $p)"
    exit 1
  fi
done
bash scripts/setup.sh deps

# A fixed place, so that a second run finds the first one's objects in the
# compiler cache.
scratch=${TMPDIR:-/tmp}/qvlib-packages
rm -rf "$scratch"
mkdir "$scratch"
installed=0
cleanup() {
  status=$?
  if [ "$installed" = 1 ]; then
    dpkg -P "${packages[@]}" >/dev/null || status=1
  fi
  rm -rf "$scratch"
  exit $status
}
trap cleanup EXIT
trap 'echo "check-packages: failed at line $LINENO: $BASH_COMMAND"' ERR

# ---- build ----------------------------------------------------------------------
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
cmake_version=$(sed -n 's/^project(qvlib VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [ "$version" != "$cmake_version" ]; then
  echo "check-packages: debian/changelog says $version, CMakeLists.txt $cmake_version"
  exit 1
fi
# What git tracks plus new files it does not ignore: the tree without its
# builds, as a fresh checkout with the work in progress would be.
tree=$scratch/qvlib-$version
mkdir "$tree"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$tree"
echo "check-packages: building the packages of $version (slow)"
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
(cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" nice -n 10 \
   dpkg-buildpackage -us -uc -b >"$scratch/build.log" 2>&1) || {
  tail -n 60 "$scratch/build.log"; echo "check-packages: the package build failed"; exit 1; }
changes=$scratch/qvlib_${version}_$(dpkg --print-architecture).changes
if [ $# -ge 1 ]; then mkdir -p "$1" && cp "$scratch"/*.deb "$1"/; fi

# ---- lintian: no error, no warning that is not overridden ----------------------
lintian --fail-on error,warning --display-info "$changes" || {
  echo "check-packages: lintian found errors or warnings"; exit 1; }

# ---- install ----------------------------------------------------------------------
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "$scratch"/libqvlib6_*.deb "$scratch"/libqvlib-dev_*.deb "$scratch"/qvserve_*.deb >/dev/null
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
test -e "/usr/lib/$multiarch/libqvlib.so.6"
test -e /etc/qvserve/qvserve.conf
test -e /lib/systemd/system/qvserve.service
grep -q '^ExecStart=/usr/sbin/qvserve ' /lib/systemd/system/qvserve.service

# ---- a consumer with pkg-config and with find_package ------------------------
example=/usr/share/doc/libqvlib-dev/examples/qvinfo.c
mkdir "$scratch/consumer"
cd "$scratch"  # where a crash would leave its files
# shellcheck disable=SC2046
cc -o "$scratch/by-pkgconfig" "$example" $(pkg-config --cflags --libs qvlib)
grep -Eq "libqvlib.so.6 => (/usr)?/lib/$multiarch/libqvlib.so.6" <(ldd "$scratch/by-pkgconfig")
"$scratch/by-pkgconfig" >/dev/null
cat >"$scratch/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(qvlib 6 REQUIRED)
add_executable(by-cmake "$example")
target_link_libraries(by-cmake PRIVATE qvlib::qvlib)
CMAKE
cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -G Ninja >/dev/null
cmake --build "$scratch/consumer/build" >/dev/null
"$scratch/consumer/build/by-cmake" >/dev/null
echo "check-packages: qvinfo built with pkg-config and find_package and ran"

# ---- the packaged server, as its unit starts it ---------------------------------
# The unit's command line with the packaged configuration, pointed at a
# scratch document root and a free port. Under systemd a transient unit of
# Type=notify runs it; elsewhere this script plays the service manager's
# part through NOTIFY_SOCKET.
www=$scratch/www
mkdir "$www"
echo "served from the package" >"$www/hello.txt"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|^port .*|port $port|" -e "s|^root .*|root $www|" -e "s|^threads .*|threads 4|" \
  /etc/qvserve/qvserve.conf >"$scratch/qvserve.conf"
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/qvserve.service)
read -r -a command <<<"$exec_start"
# The unit's daemon directory and configuration are the last two words.
command=("${command[@]:0:${#command[@]}-2}" "$scratch/run" "$scratch/qvserve.conf")
[ "${command[0]}" = /usr/sbin/qvserve ] && [ "${command[1]}" = -service ]
if [ -d /run/systemd/system ]; then
  unit=qvserve-check-$$
  systemd-run --quiet --unit="$unit" -p Type=notify -p KillSignal=SIGTERM "${command[@]}"
  test "$(curl -fsS "http://127.0.0.1:$port/hello.txt")" = "served from the package"
  systemctl stop "$unit"
else
  python3 - "$scratch" "$port" "${command[@]}" <<'PY'
import os, signal, socket, subprocess, sys, time, urllib.request
scratch, port, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
manager.bind(os.path.join(scratch, "notify"))
manager.settimeout(30)
server = subprocess.Popen(command, env=dict(os.environ, NOTIFY_SOCKET=os.path.join(scratch, "notify")))
try:
    assert b"READY=1" in manager.recv(4096), "qvserve did not report READY=1"
    deadline = time.time() + 10
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/hello.txt", timeout=5) as answer:
                body = answer.read()
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.1)
    assert body == b"served from the package\n", body
    server.send_signal(signal.SIGTERM)
    assert server.wait(timeout=15) == 0, "qvserve did not stop cleanly on SIGTERM"
    assert b"STOPPING=1" in manager.recv(4096), "qvserve did not report STOPPING=1"
finally:
    if server.poll() is None:
        server.kill()
PY
fi
echo "check-packages: the packaged qvserve started as a service, served a file and stopped"
echo "check-packages: packages built, lintian clean, installed, used and purged"
