#!/usr/bin/env bash
# Playback through a network share: every DNG of a 1920x1080 14-bit
# recording read in order by a client of (a) a Samba share and (b) an
# nfs-ganesha export (NFSv4, FSAL VFS) of a fresh rvffs mount (cold: each
# frame rendered on the share's first request for it), against the same
# share of the same DNG bytes exported to ordinary files with cp (in the
# page cache, as a folder that was just written). Both servers listen on
# loopback ports of their own; the clients are smbclient (one session,
# "get FILE /dev/null" per frame) and libnfs (one mount, 1 MiB reads into
# one buffer), since this kernel has no SMB or NFS client of its own. For a
# packed and for an LZMA recording. Prints frames per second and MiB/s
# (medians of RUNS runs) and the median and quartiles of the per-run ratios
# mount/export. An LZMA recording cannot go faster than its decoder: for
# it each run also times liblzma alone on one processor (bench_lzma_decode
# over its first DECODE frames, default 24) and prints the share of the
# mount against that limit, cores ÷ the seconds per frame, as
# compressed_playback.sh does locally. CORES runs the daemon, the servers
# and the clients under taskset on that many processors (the decoder's
# timing on the first of them); WIDTH, HEIGHT and FRAMES set the
# recordings' size; RVFFS_OPTS adds options to the rvffs mount.
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
frames=${FRAMES:-200}
width=${WIDTH:-1920}; height=${HEIGHT:-1080}
port=$((20000 + RANDOM % 20000))
read -r -a extra <<< "${RVFFS_OPTS:-}"
decode=${DECODE:-24}
pin=(); one=(); cores=$(nproc)
if [ -n "${CORES:-}" ]; then pin=(taskset -c "0-$((CORES - 1))"); one=(taskset -c 0); cores=$CORES; fi
for p in smbd:samba smbclient:smbclient smbpasswd:samba ganesha.nfsd:nfs-ganesha; do
  command -v "${p%%:*}" >/dev/null || { echo "${p%%:*} is missing: install the Debian package ${p#*:}" >&2; exit 1; }
done
/usr/bin/python3 -c 'import ctypes; ctypes.CDLL("libnfs.so.13")' 2>/dev/null ||
  { echo "libnfs is missing: install the Debian package libnfs-utils" >&2; exit 1; }

src=$work/src; pre=$work/pre; mnt=$work/rvffs; smb=$work/smb; nfs=$work/nfs
mkdir -p "$src" "$pre" "$mnt" "$smb"/{private,lock,state,cache,pid,log} "$nfs"/recovery
chmod 700 "$smb/private"
# A client's root is the anonymous user on the NFS export: the source must
# be reachable for everyone, as a team's source is.
chmod 755 "$work"
bench_mounts=("$mnt")
smbd_pid=; ganesha_pid=
share_cleanup() {
  # Servers first: an export holds the mount's root open.
  if [ -n "$ganesha_pid" ]; then kill "$ganesha_pid" 2>/dev/null || true; wait "$ganesha_pid" 2>/dev/null || true; fi
  if [ -n "$smbd_pid" ]; then kill -- -"$smbd_pid" 2>/dev/null || true; wait "$smbd_pid" 2>/dev/null || true; fi
  bench_cleanup
}
trap share_cleanup EXIT

recordings=(PACK LZ)
"$build/rvfgen" --name PACK --audio none --width "$width" --height "$height" --bits 14 --frames "$frames" "$src" >/dev/null
"$build/rvfgen" --name LZ --audio none --width "$width" --height "$height" --bits 14 --frames "$frames" --lzma "$src" >/dev/null

mount_rvffs() {
  "${pin[@]}" "$build/rvffs" -f "--rvf-dir=$src" --port="$port" -o allow_other "${extra[@]}" "$mnt" >/dev/null 2>&1 &
  wait_mount "$mnt"
}
unmount_rvffs() {
  for i in $(seq 100); do
    fusermount3 -u "$mnt" 2>/dev/null || true
    mountpoint -q "$mnt" || return 0
    sleep 0.1
  done
  echo "could not unmount $mnt" >&2; return 1
}
mount_rvffs
for r in "${recordings[@]}"; do
  mkdir "$pre/$r.RVF"
  cp "$mnt/$r.RVF"/*.dng "$pre/$r.RVF"/
done
unmount_rvffs
cat "$pre"/*/*.dng > /dev/null

# The servers' configurations are the tests' own (tests/support/share_servers.py).
conf() { /usr/bin/python3 -c "import sys; sys.path.insert(0, '$root/tests/support'); import share_servers as s; print(s.$1)"; }
smb_port=$((port + 1)); nfs_port=$((port + 2))
conf "samba_conf({'mnt': '$mnt', 'disk': '$pre'}, $smb_port, '$smb')" > "$smb/smb.conf"
conf "ganesha_conf({'/mnt': '$mnt', '/disk': '$pre'}, $nfs_port, '$nfs')" > "$nfs/ganesha.conf"
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$smb/smb.conf" -s -a root >/dev/null 2>&1
setsid "${pin[@]}" smbd --foreground --no-process-group "--configfile=$smb/smb.conf" --debug-stdout \
  > "$smb/log/smbd.out" 2>&1 < /dev/null &
smbd_pid=$!
wait_port() { for i in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
wait_port "$smb_port" || { cat "$smb/log/smbd.out" >&2; exit 1; }

# An export of a FUSE mount point holds that mount's root: the server
# starts after each fresh mount and stops before the unmount.
start_ganesha() {
  "${pin[@]}" ganesha.nfsd -F -f "$nfs/ganesha.conf" -p "$nfs/pid" -L "$nfs/log" -N NIV_WARN \
    < /dev/null >> "$nfs/stderr" 2>&1 &
  ganesha_pid=$!
  wait_port "$nfs_port" || { tail "$nfs/log" >&2; exit 1; }
  for i in $(seq 100); do
    "${pin[@]}" /usr/bin/python3 -c "$nfs_reader" "nfs://127.0.0.1/disk?version=4&nfsport=$nfs_port" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  tail "$nfs/log" >&2; exit 1
}
stop_ganesha() { kill "$ganesha_pid"; wait "$ganesha_pid" || true; ganesha_pid=; }

# A player on libnfs: python3 -c "$nfs_reader" URL FILE... mounts the
# export of URL once and reads each file once, in order, in 1 MiB reads
# into one buffer; prints the bytes read.
nfs_reader='import ctypes, os, sys
lib = ctypes.CDLL("libnfs.so.13")
class Url(ctypes.Structure):
    _fields_ = [("server", ctypes.c_char_p), ("path", ctypes.c_char_p), ("file", ctypes.c_char_p)]
P = ctypes.c_void_p
lib.nfs_init_context.restype = P
lib.nfs_get_error.restype = ctypes.c_char_p
lib.nfs_get_error.argtypes = [P]
lib.nfs_parse_url_dir.restype = ctypes.POINTER(Url)
lib.nfs_parse_url_dir.argtypes = [P, ctypes.c_char_p]
lib.nfs_mount.argtypes = [P, ctypes.c_char_p, ctypes.c_char_p]
lib.nfs_open.argtypes = [P, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(P)]
lib.nfs_read.argtypes = [P, P, ctypes.c_uint64, P]
lib.nfs_close.argtypes = [P, P]
nfs = lib.nfs_init_context()
def fail(what):
    sys.exit(f"{what}: {lib.nfs_get_error(nfs).decode()}")
url = lib.nfs_parse_url_dir(nfs, sys.argv[1].encode())
if not url or lib.nfs_mount(nfs, url.contents.server, url.contents.path) != 0:
    fail(sys.argv[1])
buf = ctypes.create_string_buffer(1 << 20)
total = 0
for name in sys.argv[2:]:
    fh = P()
    if lib.nfs_open(nfs, name.encode(), os.O_RDONLY, ctypes.byref(fh)) != 0:
        fail(name)
    while (n := lib.nfs_read(nfs, fh, 1 << 20, buf)) > 0:
        total += n
    if n < 0:
        fail(name)
    lib.nfs_close(nfs, fh)
print(total)'

# Reads every DNG of recording $2 through share $1 (mnt or disk) with
# client $3 (smb or nfs); prints the seconds taken. A short read fails the
# run.
read_share() {
  local share=$1 rec=$2 client=$3 t0 t1 names=() cmds=""
  mapfile -t names < <(cd "$pre/$rec.RVF" && ls -- *.dng)
  t0=$(now)
  if [ "$client" = smb ]; then
    for n in "${names[@]}"; do cmds+="get $rec.RVF\\$n /dev/null;"; done
    out=$("${pin[@]}" smbclient "//127.0.0.1/$share" -p "$smb_port" -m SMB3 -U "root%$password" -c "$cmds" 2>&1)
    t1=$(now)
    if grep -q NT_STATUS <<< "$out"; then echo "smbclient: $(grep -m1 NT_STATUS <<< "$out")" >&2; exit 1; fi
  else
    local paths=()
    for n in "${names[@]}"; do paths+=("/$rec.RVF/$n"); done
    got=$("${pin[@]}" /usr/bin/python3 -c "$nfs_reader" "nfs://127.0.0.1/$share?version=4&nfsport=$nfs_port" "${paths[@]}")
    t1=$(now)
    want=$(cat "$pre/$rec.RVF"/*.dng | wc -c)
    [ "$got" = "$want" ] || { echo "libnfs read $got bytes of $want" >&2; exit 1; }
  fi
  echo "$t1 - $t0" | bc -l
}

# Quartiles and median of the numbers on standard input.
quartiles() { sort -g | awk '{a[NR]=$1} END {printf "%.2f (quartiles %.2f-%.2f)", a[int((NR+1)/2)], a[int((NR+3)/4)], a[int((3*NR+1)/4)]}'; }

printf 'cores: %s%s, recordings of %s frames of %sx%s 14-bit, median of %s runs, cold (fresh mount per read), rvffs options: %s\n' \
  "$(nproc)" "${CORES:+ (pinned to $CORES)}" "$frames" "$width" "$height" "$runs" "${RVFFS_OPTS:-none}"
for rec in "${recordings[@]}"; do
  bytes=$(cat "$pre/$rec.RVF"/*.dng | wc -c)
  count=$(ls "$pre/$rec.RVF" | wc -l)
  declare -A t=()
  ratios_smb=(); ratios_nfs=(); limit_smb=(); limit_nfs=(); limits=()
  for i in $(seq "$runs"); do
    # Peers alternate in order between runs.
    if [ $((i % 2)) = 1 ]; then order=(mnt disk); else order=(disk mnt); fi
    for share in "${order[@]}"; do
      if [ "$share" = mnt ]; then
        mount_rvffs; s=$(read_share mnt "$rec" smb); unmount_rvffs
        mount_rvffs; start_ganesha; n=$(read_share mnt "$rec" nfs); stop_ganesha; unmount_rvffs
      else
        s=$(read_share disk "$rec" smb)
        start_ganesha; n=$(read_share disk "$rec" nfs); stop_ganesha
      fi
      t[$share.smb]+="$s "; t[$share.nfs]+="$n "
      eval "last_${share}_smb=$s; last_${share}_nfs=$n"
    done
    ratios_smb+=("$(echo "$last_disk_smb / $last_mnt_smb" | bc -l)")
    ratios_nfs+=("$(echo "$last_disk_nfs / $last_mnt_nfs" | bc -l)")
    if [ "$rec" = LZ ]; then
      read -r per_frame _ < <("${one[@]}" "$build/bench_lzma_decode" "$src/LZ.RVF" 1 "$decode")
      lim=$(echo "$cores / $per_frame" | bc -l)
      limits+=("$lim")
      limit_smb+=("$(echo "$count / $last_mnt_smb / $lim" | bc -l)")
      limit_nfs+=("$(echo "$count / $last_mnt_nfs / $lim" | bc -l)")
    fi
  done
  kind=packed; [ "$rec" = LZ ] && kind=LZMA
  printf '%s recording (%s DNGs, %.1f MiB):\n' "$kind" "$count" "$(echo "$bytes / 1048576" | bc -l)"
  for client in smb nfs; do
    name=Samba; [ "$client" = nfs ] && name=nfs-ganesha
    for share in mnt disk; do
      sec=$(tr ' ' '\n' <<< "${t[$share.$client]}" | grep . | median)
      label="share of the mount"; [ "$share" = disk ] && label="share of the export"
      printf '  %-11s %-20s %7.1f frames/s %7.1f MiB/s\n' "$name" "$label" \
        "$(echo "$count / $sec" | bc -l)" "$(echo "$bytes / 1048576 / $sec" | bc -l)"
    done
    if [ "$client" = smb ]; then ratios=("${ratios_smb[@]}"); else ratios=("${ratios_nfs[@]}"); fi
    printf '  %-11s mount/export %s\n' "$name" "$(printf '%s\n' "${ratios[@]}" | quartiles)"
    if [ "$rec" = LZ ]; then
      if [ "$client" = smb ]; then ratios=("${limit_smb[@]}"); else ratios=("${limit_nfs[@]}"); fi
      printf '  %-11s mount/decoder limit %s\n' "$name" "$(printf '%s\n' "${ratios[@]}" | quartiles)"
    fi
  done
  if [ "$rec" = LZ ]; then
    printf '  decoder limit on %s processors: %.1f frames/s (liblzma on one, %s frames per run)\n' \
      "$cores" "$(printf '%s\n' "${limits[@]}" | median)" "$decode"
  fi
  unset t
done
