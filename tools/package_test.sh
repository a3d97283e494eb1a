#!/usr/bin/env bash
# The package test: builds the Debian package, installs it with dpkg, checks
# the man pages and the units (systemd-analyze verify and security), runs each
# service's command line from its installed unit file as the unit's user
# against the simulator in a temporary state directory, walks the README's
# hardware steps as an ordinary user, and purges the package again whatever
# happens, checking that nothing is left behind. Before all that it upgrades:
# it makes the previous package (the base commit's maintainer scripts, units,
# configuration and documents, around this build's programs: an upgrade is
# decided by those, not by the programs), installs it, and installs the new
# one over it. Root only: it installs a package, makes users and touches
# /var/lib/tessaline.
#
#   PACKAGE_BUILD   build tree for the package (default build/package); a tree
#                   configured already (the g++ stage's) is used as it is, so
#                   that nothing is compiled twice; the previous package is
#                   made next to it, in <tree>-base
#   PACKAGE_BASE    the commit of the previous package (default below)
#   PACKAGE_REPORT  where the figures go (default <build tree>/package_test.txt)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${PACKAGE_BUILD:-$here/build/package}
report=${PACKAGE_REPORT:-$build/package_test.txt}
walker=tessawalk
state_dir=/var/lib/tessaline
limit=60  # seconds any one wait may take
# The previous package: its units played /etc/tessaline/tessaline.bmp, its
# service user's home was the state directory, its prerm left the units
# running on an upgrade.
base_commit=${PACKAGE_BASE:-f14da0e44e0ee6e153d4176a5fd7f841869a00e1}
base_build=$build-base

[ "$(id -u)" -eq 0 ] || { echo "package test: run it as root (it installs a package)" >&2; exit 1; }
if dpkg-query -W -f='${Status}' tessaline 2>/dev/null | grep -q "install ok installed"; then
    echo "package test: tessaline is installed on this machine already; not touching it" >&2
    exit 1
fi
for name in tessaline "$walker"; do
    if getent passwd "$name" >/dev/null || getent group "$name" >/dev/null; then
        echo "package test: user or group $name exists already; not touching it" >&2
        exit 1
    fi
done

started=$(date +%s)
work=$(mktemp -d /tmp/tessaline-package.XXXXXX)
chmod 755 "$work"
# What the programs under test write (the simulator's records): every user may.
out="$work/out"
mkdir -m 1777 "$out"
children=()
installed_paths=()
made_run_systemd=""

fail() { echo "package test: FAILED: $*" >&2; exit 1; }
step() { echo "== package: $*"; }

# Whatever happens: stop what was started, purge the package, remove the users
# it and the walk made, and check that no installed path is left.
clean_up() {
    local status=$?
    trap - EXIT INT TERM
    set +e  # every step of the clean-up is tried
    local pid
    [ -z "$made_run_systemd" ] || rmdir "$made_run_systemd"
    rm -f /run/tessaline-upgrade.units
    for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${children[@]}"; do
        timeout "$limit" tail --pid="$pid" -f /dev/null || { echo "package test: $pid did not end" >&2; status=1; }
    done
    dpkg --purge tessaline >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; status=1; }
    rm -rf /etc/systemd/system/tessaline-*.service.d /etc/udev/rules.d/60-tessaline-display.rules \
        /etc/sudoers.d/tessaline-walk
    if getent passwd "$walker" >/dev/null; then userdel -r "$walker" 2>/dev/null || true; fi
    if getent passwd tessaline >/dev/null; then userdel tessaline; fi
    if getent group tessaline >/dev/null; then groupdel tessaline; fi
    local left=() path
    for path in "${installed_paths[@]}" "$state_dir" /etc/tessaline /usr/share/doc/tessaline; do
        [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
    done
    if [ ${#left[@]} -gt 0 ]; then
        echo "package test: FAILED: left behind after purge: ${left[*]}" >&2
        status=1
    fi
    if getent passwd tessaline >/dev/null || getent group tessaline >/dev/null; then
        echo "package test: FAILED: user or group tessaline left behind" >&2
        status=1
    fi
    rm -rf "$work"
    if [ "$status" -eq 0 ]; then
        echo "package test: passed in $(( $(date +%s) - started )) s (figures in $report)"
    fi
    exit "$status"
}
trap clean_up EXIT
trap 'exit 1' INT TERM

# Waits until the command succeeds, at most $limit seconds.
wait_for() {
    local deadline=$(( $(date +%s) + limit ))
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}
answers_with() {  # HTTP status, URL
    [ "$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "$2")" = "$1" ]
}
lines_at_least() { [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }

# A member of the operators' group (any process with the group will do) swaps
# a link in at every new entry of the state directory named like the
# postinst's temporary picture while configure runs: a file only root may
# read and a missing file in a directory only root writes must stay as they
# were, whatever becomes of the picture.
member_swaps_links() {  # the version configured before ("" on a first install)
    local previous=$1 guard="$work/root-only" target swapper placed total=0
    mkdir -p -m 755 "$guard"
    install -m 755 "$here/tests/packaging/link_swapper.py" "$work/link_swapper.py"
    for target in "$guard/secret" "$guard/ld.so.preload"; do
        printf 'root only\n' >"$guard/secret"
        chmod 600 "$guard/secret"
        rm -f "$state_dir/picture.bmp"
        setpriv --reuid=nobody --regid=nogroup --groups="$(getent group tessaline | cut -d: -f3)" -- \
            env -i PATH=/usr/bin:/bin python3 "$work/link_swapper.py" "$state_dir" .picture.bmp. "$target" >"$work/swapper.out" 2>&1 &
        swapper=$!
        children+=("$swapper")
        wait_for grep -q '^watching' "$work/swapper.out" || fail "the member's link swapper did not start: $(cat "$work/swapper.out")"
        PATH="$fake_bin:$PATH" /var/lib/dpkg/info/tessaline.postinst configure "$previous" >"$work/configure.log" 2>&1 \
            || { cat "$work/configure.log"; fail "postinst configure '$previous' with a member swapping links"; }
        kill -TERM "$swapper"
        wait "$swapper" || true
        placed=$(sed -n 's/^placed //p' "$work/swapper.out")
        total=$(( total + ${placed:-0} ))
        [ "$(stat -c '%U %G %a' "$guard/secret")" = "root root 600" ] && [ "$(cat "$guard/secret")" = "root only" ] \
            || fail "postinst configure '$previous': the member's link made root hand over a root-only file: $(stat -c '%U %G %a' "$guard/secret")"
        [ ! -e "$guard/ld.so.preload" ] \
            || fail "postinst configure '$previous': the member's link made root create $guard/ld.so.preload"
        if [ -f "$state_dir/picture.bmp" ] && [ ! -L "$state_dir/picture.bmp" ]; then
            [ "$(stat -c '%a %U %G' "$state_dir/picture.bmp")" = "664 tessaline tessaline" ] \
                || fail "postinst configure '$previous': picture.bmp $(stat -c '%a %U %G' "$state_dir/picture.bmp")"
        fi
    done
    # The swap must have happened for the test to say anything.
    [ "$total" -ge 1 ] || fail "postinst configure '$previous': the member's swapper never placed a link"
    echo "postinst configure '$previous' with a member swapping links ($total placed): root-only files untouched" \
        | tee -a "$report"
    # Left alone, the same configure puts the picture in place again.
    rm -f "$state_dir/picture.bmp"
    PATH="$fake_bin:$PATH" /var/lib/dpkg/info/tessaline.postinst configure "$previous" >"$work/configure.log" 2>&1 \
        || { cat "$work/configure.log"; fail "postinst configure '$previous'"; }
    [ "$(stat -c '%a %U %G %F' "$state_dir/picture.bmp")" = "664 tessaline tessaline regular file" ] \
        || fail "postinst configure '$previous' put no picture: $(cat "$work/configure.log")"
}

step "build"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_TESTS=OFF -DTESSALINE_WERROR=ON \
        >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
fi
rm -f "$build"/tessaline_*.deb
cmake --build "$build" -j"$(nproc)" --target package >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; fail "build"; }
deb=$(ls "$build"/tessaline_*.deb)
mapfile -t installed_paths < <(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | grep -v '/$')
: >"$report"
# ---- the upgrade from the previous package ---------------------------------
step "make the previous package ($base_commit) around this build's programs"
git=(git -c safe.directory='*' -C "$here")
if ! "${git[@]}" cat-file -e "$base_commit^{commit}" 2>/dev/null; then
    # A shallow clone (CI) lacks it: the one commit is fetched, nothing else.
    "${git[@]}" fetch --quiet --depth=1 origin "$base_commit" >"$work/fetch.log" 2>&1 \
        || { cat "$work/fetch.log"; fail "the previous package's commit $base_commit is not in this clone (git fetch origin $base_commit)"; }
fi
rm -rf "$base_build"
mkdir -p "$base_build/source"
"${git[@]}" archive "$base_commit" | tar -x -C "$base_build/source"
# Configured only: its packaging folder installs the units, the service
# user's and tmpfiles' entries, /etc/tessaline and the man pages, and names
# its maintainer scripts; nothing is compiled.
cmake -S "$base_build/source" -B "$base_build/tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_TESTS=OFF \
    >"$work/base-configure.log" 2>&1 || { cat "$work/base-configure.log"; fail "configure the previous package"; }
base_root="$base_build/root"
DESTDIR="$base_root" cmake --install "$base_build/tree/packaging" --prefix /usr >"$work/base-install-tree.log" 2>&1 \
    || { cat "$work/base-install-tree.log"; fail "install the previous package's files"; }
base_docs="$base_root/usr/share/doc/tessaline"
mkdir -p "$base_docs" "$base_root/usr/bin" "$base_root/DEBIAN"
cp "$base_build/source/README.md" "$base_build/source"/docs/*.md "$base_build/source/examples/config.txt" "$base_docs/"
dpkg-deb -x "$deb" "$base_build/current"
cp -a "$base_build/current/usr/bin/." "$base_root/usr/bin/"
# The control files as its CPack configuration names them, its version, and
# the libraries this build's programs need.
base_version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$base_build/tree/CPackConfig.cmake")
base_extras=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "\(.*\)")$/\1/p' "$base_build/tree/CPackConfig.cmake")
[ -n "$base_version" ] && [ -n "$base_extras" ] || fail "the previous package's CPack configuration names no version or control files"
IFS=';' read -r -a base_control <<<"$base_extras"
install -m 0755 "${base_control[@]}" "$base_root/DEBIAN/"
[ ! -f "$base_root/DEBIAN/conffiles" ] || chmod 0644 "$base_root/DEBIAN/conffiles"
cat >"$base_root/DEBIAN/control" <<CONTROL
Package: tessaline
Version: $base_version
Architecture: $(dpkg --print-architecture)
Maintainer: $(dpkg-deb -f "$deb" Maintainer)
Depends: $(dpkg-deb -f "$deb" Depends)
Section: misc
Priority: optional
Description: $(dpkg-deb -f "$deb" Description | head -1)
CONTROL
base_deb="$base_build/tessaline_${base_version}_previous.deb"
dpkg-deb --root-owner-group --build "$base_root" "$base_deb" >"$work/base-build.log" 2>&1 \
    || { cat "$work/base-build.log"; fail "make the previous package"; }

step "install the previous package"
dpkg -i "$base_deb" >"$work/base-install.log" 2>&1 || { cat "$work/base-install.log"; fail "dpkg -i (previous)"; }
[ "$(getent passwd tessaline | cut -d: -f6)" = "$state_dir" ] \
    || fail "the previous package's service user has not the state directory as its home: $(getent passwd tessaline)"
# The operator replaced the picture the old player unit played.
[ -f /etc/tessaline/tessaline.bmp ] || fail "the previous package has no /etc/tessaline/tessaline.bmp"
python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[-1] ^= 0xff; open(p, "wb").write(b)' \
    /etc/tessaline/tessaline.bmp
cp /etc/tessaline/tessaline.bmp "$work/operators.bmp"
[ ! -e "$state_dir/picture.bmp" ] || fail "the previous package made a picture.bmp"

step "upgrade: install $(basename "$deb") over it"
# systemd is not PID 1 here: a systemctl of our own stands in, says the
# player's and the console's units run, and notes what it is asked.
fake_bin="$work/fake-bin"
mkdir "$fake_bin"
running="tessaline-player.service tessaline-console.service"
cat >"$fake_bin/systemctl" <<FAKE
#!/bin/sh
echo "\$*" >>"$work/systemctl.log"
if [ "\$1" = is-active ]; then
    for unit in "\$@"; do
        case " $running " in *" \$unit "*) exit 0 ;; esac
    done
    exit 3
fi
exit 0
FAKE
chmod 755 "$fake_bin/systemctl"
: >"$work/systemctl.log"
if [ ! -d /run/systemd/system ]; then
    mkdir -p /run/systemd/system
    made_run_systemd=/run/systemd/system
fi
PATH="$fake_bin:$PATH" dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i over the previous package"; }
if [ -n "$made_run_systemd" ]; then rmdir "$made_run_systemd"; made_run_systemd=""; fi
# The units are stopped before the new programs are unpacked, and those that
# ran start again after; the rest stay as they were.
stop_line=$(grep -n '^stop ' "$work/systemctl.log" | head -1 | cut -d: -f1)
[ -n "$stop_line" ] || { cat "$work/systemctl.log"; fail "the upgrade stopped no unit"; }
for unit in tessaline-player.service tessaline-bridge.service tessaline-console.service tessaline-console.socket; do
    sed -n "${stop_line}p" "$work/systemctl.log" | grep -qw -- "$unit" || { cat "$work/systemctl.log"; fail "the upgrade did not stop $unit"; }
done
restarted=$(sed -n 's/^start //p' "$work/systemctl.log" | sort | tr '\n' ' ')
[ "$restarted" = "tessaline-console.service tessaline-player.service " ] \
    || { cat "$work/systemctl.log"; fail "the upgrade started again: '$restarted', not the units that ran"; }
[ "$(grep -n '^start ' "$work/systemctl.log" | head -1 | cut -d: -f1)" -gt "$stop_line" ] \
    || { cat "$work/systemctl.log"; fail "a unit started before the units were stopped"; }
[ ! -e /run/tessaline-upgrade.units ] || fail "postinst left /run/tessaline-upgrade.units behind"
[ "$(getent passwd tessaline | cut -d: -f6)" = /nonexistent ] \
    || fail "the upgrade left the service user's home: $(getent passwd tessaline)"
cmp -s "$state_dir/picture.bmp" "$work/operators.bmp" || fail "picture.bmp is not the operator's /etc/tessaline/tessaline.bmp"
[ "$(stat -c '%a %U %G' "$state_dir/picture.bmp")" = "664 tessaline tessaline" ] \
    || fail "picture.bmp: $(stat -c '%a %U %G' "$state_dir/picture.bmp")"
echo "upgrade from $(basename "$base_deb") ($base_commit): units stopped and the running ones started again, home /nonexistent, picture.bmp the operator's" \
    | tee -a "$report"
member_swaps_links "$(dpkg-deb -f "$base_deb" Version)"

# ---- a first install ------------------------------------------------------
step "purge, then install $(basename "$deb") afresh"
dpkg --purge tessaline >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge after the upgrade"; }
[ ! -e "$state_dir" ] && [ ! -e /etc/tessaline/tessaline.bmp ] || fail "the purge after the upgrade left $state_dir or /etc/tessaline"
dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
id tessaline | grep -q "(dialout)" && id tessaline | grep -q "(audio)" \
    || fail "the service user is not in dialout and audio: $(id tessaline)"
[ "$(stat -c '%a %G' "$state_dir")" = "2775 tessaline" ] || fail "state directory: $(stat -c '%a %G' "$state_dir")"
[ "$(cat "$state_dir/mode.txt")" = "0" ] || fail "mode.txt does not hold 0"
grep -qx "/etc/tessaline/config.txt" /var/lib/dpkg/info/tessaline.conffiles || fail "no conffiles"
# The picture the player unit plays: the example, shared with the group.
cmp -s "$state_dir/picture.bmp" /usr/share/tessaline/tessaline.bmp || fail "picture.bmp is not the example"
[ "$(stat -c '%a %U %G' "$state_dir/picture.bmp")" = "664 tessaline tessaline" ] \
    || fail "picture.bmp: $(stat -c '%a %U %G' "$state_dir/picture.bmp")"
dpkg-deb -f "$deb" Depends | grep -q "fonts-dejavu-core" || fail "no dependency on fonts-dejavu-core"
member_swaps_links ""

step "man pages"
[ -f /usr/share/doc/tessaline/copyright ] || fail "no /usr/share/doc/tessaline/copyright"
for page in /usr/share/man/man1/{bitmap_player,midi_bridge,display_ctl,display_sim}.1.gz; do
    [ -f "$page" ] || fail "no compressed man page $page"
    warnings=$( { zcat "$page" | mandoc -T lint -W warning; zcat "$page" | groff -ww -man -Tutf8 -z; } 2>&1 || true)
    [ -z "$warnings" ] || fail "$page: $warnings"
done

mapfile -t units < <(dpkg -L tessaline | grep -E '^/lib/systemd/system/[^/]+\.(service|socket|target)$' | sort)
step "units: ${units[*]##*/}"
for unit in tessaline.target tessaline-{player,bridge,console,programme}.service tessaline-console.socket; do
    [[ " ${units[*]##*/} " == *" $unit "* ]] || fail "the package has no $unit"
done
# After the README's `systemctl enable --now tessaline.target`, the console's
# port is held from boot.
grep -q '^Wants=.*tessaline-console\.socket' /lib/systemd/system/tessaline.target \
    || fail "tessaline.target does not start tessaline-console.socket"
systemd-analyze verify "${units[@]}" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify has remarks"; }
# The exposure systemd-analyze gives each service (0 best, 10 worst): never
# more than these. The console talks over the network and so rates higher.
declare -A most_exposure=([tessaline-player.service]=0.8 [tessaline-bridge.service]=0.8
                          [tessaline-console.service]=1.5 [tessaline-programme.service]=0.8)
for unit in "${units[@]}"; do
    [[ $unit == *.service ]] || continue
    exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null | grep "Overall exposure level" || true)
    echo "${unit##*/}: ${exposure#*: }" | tee -a "$report"
    [[ $exposure =~ level\ for\ [^:]*:\ ([0-9]+\.[0-9]+) ]] || fail "${unit##*/} is not rated: $exposure"
    most=${most_exposure[${unit##*/}]:-}
    [ -n "$most" ] || fail "${unit##*/} has no exposure limit in this test"
    awk -v got="${BASH_REMATCH[1]}" -v most="$most" 'BEGIN { exit !(got <= most) }' \
        || fail "${unit##*/} is exposed ${BASH_REMATCH[1]}, more than $most"
done

# The value of `key` in the [Service] section of a unit, drop-ins included.
unit_value() {  # unit file, key
    local unit=$1 key=$2
    cat "$unit" "/etc/systemd/system/${unit##*/}.d/"*.conf 2>/dev/null | sed -n "s/^$key=//p" | tail -1
}

# Runs a unit's command as the unit runs it: its user with the groups the user
# database gives it (the unit's SupplementaryGroups), its environment and umask.
# A wrapper (systemd-socket-activate ...) may come before the command.
run_as_unit() {  # unit file, output file, [wrapper...]
    local unit=$1 out=$2 user command environment
    local wrapper=("${@:3}")
    user=$(unit_value "$unit" User)
    command=$(unit_value "$unit" ExecStart)
    # Every Environment= line counts (the unit's and its drop-ins').
    environment=$(cat "$unit" "/etc/systemd/system/${unit##*/}.d/"*.conf 2>/dev/null | sed -n 's/^Environment=//p' | tr '\n' ' ')
    [ -n "$user" ] && [ -n "$command" ] || fail "${unit##*/}: no User or ExecStart"
    # systemd-socket-activate hands its program only the variables named with -E.
    if [ ${#wrapper[@]} -gt 0 ]; then
        local variable
        for variable in $environment; do wrapper+=(-E "${variable%%=*}"); done
    fi
    # shellcheck disable=SC2086  # the command line is split as systemd splits it (no quotes in ours)
    ( umask "$(unit_value "$unit" UMask)"
      exec setpriv --reuid="$user" --regid="$user" --init-groups -- \
          env -i PATH=/usr/local/bin:/usr/bin:/bin $environment "${wrapper[@]}" $command ) >"$out" 2>"$out.err" &
    unit_pid=$!
    children+=("$unit_pid")
}

# A fresh state directory as tmpfiles.d makes the real one, and a drop-in that
# points the unit at it.
unit_state() {  # unit file
    local unit=$1 dir
    dir=$(mktemp -d "$work/state.XXXXXX")
    chgrp tessaline "$dir" && chmod 2775 "$dir"
    mkdir -p "/etc/systemd/system/${unit##*/}.d"
    printf '[Service]\nEnvironment=TESSALINE_DIR=%s\n' "$dir" >"/etc/systemd/system/${unit##*/}.d/test.conf"
    echo "$dir"
}

as_service_user() {  # state dir, command...
    local dir=$1; shift
    setpriv --reuid=tessaline --regid=tessaline --init-groups -- env -i PATH=/usr/bin:/bin TESSALINE_DIR="$dir" "$@"
}

start_simulator() {  # state dir, record file, packets
    # Started directly (not through a function) so that $! is the simulator.
    setpriv --reuid=tessaline --regid=tessaline --init-groups -- env -i PATH=/usr/bin:/bin TESSALINE_DIR="$1" \
        display_sim --port COM3 --record "$2" --count "$3" 2>"$2.err" &
    children+=($!)
    wait_for test -L "$1/COM3" || fail "the simulator did not publish COM3: $(cat "$2.err")"
}

play_player() {  # unit file
    local unit=$1 dir
    dir=$(unit_state "$unit")
    systemd-analyze verify "$unit" >/dev/null 2>&1 || fail "${unit##*/} with its drop-in does not verify"
    as_service_user "$dir" display_ctl mode 0 >/dev/null
    start_simulator "$dir" "$out/player.rec" 30
    run_as_unit "$unit" "$out/player.out"
    wait_for lines_at_least "$out/player.rec" 30 || fail "the image player sent no picture: $(cat "$out/player.out.err")"
    kill -TERM "$unit_pid"
    echo "${unit##*/}: played 30 rows" | tee -a "$report"
}

play_bridge() {  # unit file
    local unit=$1 dir
    dir=$(unit_state "$unit")
    as_service_user "$dir" display_ctl note --fifo 0 >/dev/null
    as_service_user "$dir" display_ctl mode 1 >/dev/null
    start_simulator "$dir" "$out/bridge.rec" 1000000
    run_as_unit "$unit" "$out/bridge.out"
    wait_for as_service_user "$dir" display_ctl note 60 100 >/dev/null 2>&1 || fail "the bridge reads no MIDI"
    # Column 0 lit: the live row reached the display.
    wait_for grep -qE '\| [1-9][0-9]* ' "$out/bridge.rec" || fail "the bridge sent no live row: $(cat "$out/bridge.out.err")"
    kill -TERM "$unit_pid"
    echo "${unit##*/}: streamed the live row" | tee -a "$report"
}

serve_console() {  # unit file
    local unit=$1 dir address token addresses
    dir=$(unit_state "$unit")
    as_service_user "$dir" display_ctl mode 0 >/dev/null
    # systemd is not PID 1 here: the socket unit's address is held by
    # systemd-socket-activate, which passes it as the socket unit would.
    mapfile -t addresses < <(sed -n 's/^ListenStream=//p' "${unit%.service}.socket")
    [ "${addresses[*]}" = "127.0.0.1:8024 [::1]:8024" ] \
        || fail "tessaline-console.socket does not hold both loopback addresses: ${addresses[*]}"
    local listen=()
    for address in "${addresses[@]}"; do listen+=(-l "$address"); done
    run_as_unit "$unit" "$out/console.out" systemd-socket-activate "${listen[@]}"
    # As under systemd, the first connection starts the console: a request
    # without the token, which it refuses.
    wait_for answers_with 401 "http://${addresses[0]}/api/state" \
        || fail "the console does not refuse a request without its token: $(cat "$out/console.out.err")"
    test -s "$dir/console.token" || fail "the console made no token: $(cat "$out/console.out.err")"
    token=$(cat "$dir/console.token")
    for address in "${addresses[@]}"; do
        curl -gsf --max-time "$limit" -o "$out/state.json" -H "Authorization: Bearer $token" "http://$address/api/state" \
            || fail "the console does not answer on $address with its token: $(cat "$out/console.out.err")"
        grep -q '"mode"' "$out/state.json" || fail "the console's state on $address has no mode: $(cat "$out/state.json")"
    done
    kill -TERM "$unit_pid"
    echo "${unit##*/}: answered on ${addresses[*]} with its token, refused without" | tee -a "$report"
}

run_programme() {  # unit file
    local unit=$1 dir
    dir=$(unit_state "$unit")
    as_service_user "$dir" display_ctl mode 2 >/dev/null
    # Always open, in live mode: the runner's first write is mode 1.
    printf 'mode 1\n' >"$dir/programme.txt"
    chown tessaline:tessaline "$dir/programme.txt"
    run_as_unit "$unit" "$out/programme.out"
    wait_for grep -qx 1 "$dir/mode.txt" || fail "the programme runner did not open in mode 1: $(cat "$out/programme.out.err")"
    kill -TERM "$unit_pid"
    echo "${unit##*/}: opened the display in the programme's mode" | tee -a "$report"
}

step "the units' command lines, as their user, against the simulator"
for unit in "${units[@]}"; do
    case ${unit##*/} in
        tessaline-player.service) play_player "$unit" ;;
        tessaline-bridge.service) play_bridge "$unit" ;;
        tessaline-console.service) serve_console "$unit" ;;
        tessaline-programme.service) run_programme "$unit" ;;
        *.service) echo "${unit##*/}: verified and rated, no play check here" | tee -a "$report" ;;
    esac
done
rm -rf /etc/systemd/system/tessaline-*.service.d

# ---- the README's hardware steps, as a new operator would take them --------
step "README walk as $walker"
useradd --create-home --shell /bin/bash "$walker"
echo "$walker ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/tessaline-walk
chmod 440 /etc/sudoers.d/tessaline-walk

# Each step is a line of the README, run in a fresh login shell of its own.
readme_step() {  # README line [replacement for the by-id name]
    local line=$1 run=$1
    grep -qF -- "$line" "$here/README.md" || fail "the README has no step: $line"
    [ -z "${2:-}" ] || run=${line//\/dev\/serial\/by-id\/usb-FTDI_FT232R_USB_UART_A1234567-if00-port0/$2}
    echo "   \$ $run"
    su - "$walker" -c "$run" >"$work/step.out" 2>&1 || { cat "$work/step.out"; fail "README step: $run"; }
}

readme_step 'sudo usermod -aG tessaline,dialout,audio $USER'
readme_step 'sudo cp /usr/share/doc/tessaline/examples/60-tessaline-display.rules /etc/udev/rules.d/'
# No udev daemon runs here: the rule is not loaded, and the simulator stands in
# for the adapter (its pseudo-terminal as the device).
su - "$walker" -c "exec display_sim --port SIM --record $out/walk.rec >/dev/null 2>$out/walk.sim.err" &
children+=($!)
wait_for test -L "$state_dir/SIM" || fail "the simulator did not start for $walker: $(cat "$out/walk.sim.err")"
pty=$(readlink "$state_dir/SIM")
readme_step 'display_ctl ports'
readme_step 'display_ctl port COM3 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1234567-if00-port0 --speed 115200' "$pty"
readme_step 'display_ctl mode 0'
readme_step 'display_ctl doctor'
grep -q "pseudo-terminal" "$work/step.out" || fail "doctor did not note the simulated display"
# The show runs until Ctrl+C: a few rows, then the signal.
show='bitmap_player -c/etc/tessaline/config.txt -b/var/lib/tessaline/picture.bmp -pCOM3'
grep -qF -- "$show" "$here/README.md" || fail "the README has no show step"
echo "   \$ $show"
su - "$walker" -c "exec $show" >"$out/show.out" 2>&1 &
show_pid=$!
children+=("$show_pid")
wait_for lines_at_least "$out/walk.rec" 10 || fail "the show sent nothing: $(cat "$out/show.out")"
kill -TERM "$show_pid" 2>/dev/null || true
grep -qF 'sudo systemctl enable --now tessaline.target' "$here/README.md" || fail "the README does not start the units"
echo "   (the units' step is where the walk stops: systemd does not run here)"

echo "package test time: $(( $(date +%s) - started )) s (before the purge)" | tee -a "$report"
