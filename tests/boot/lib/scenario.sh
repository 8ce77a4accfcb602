# Helpers of run_scenario. A row of scenarios.txt has ten fields separated by '|':
#   name | firmware | loader | image | cmdline | initrd | cpu | mem | qemu | expect
# '-' leaves a field at its default. See the head of scenarios.txt for the values.
# Sourced by run_scenario, which sets here (its own folder), build and work; the S_ fields and the
# qemu array set here are read there.
# shellcheck shell=bash
# shellcheck source=loaders.sh
. "$(dirname "${BASH_SOURCE[0]}")/loaders.sh"

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }

scenario_row() {
  grep -E "^[[:space:]]*$2[[:space:]]*\|" "$1" | head -n 1 | grep .
}

scenario_fields() {
  local IFS='|'
  read -r -a f <<< "$1"
  S_FIRMWARE=$(trim "${f[1]:--}")
  S_LOADER=$(trim "${f[2]:--}")
  S_IMAGE=$(trim "${f[3]:--}")
  S_CMDLINE=$(trim "${f[4]:--}")
  S_INITRD=$(trim "${f[5]:--}")
  # shellcheck disable=SC2034 # read by run_scenario
  S_CPU=$(trim "${f[6]:--}")
  S_MEM=$(trim "${f[7]:--}")
  S_QEMU=$(trim "${f[8]:--}")
  S_EXPECT=$(trim "${f[9]:-}")
  [ "$S_CMDLINE" = - ] && S_CMDLINE=
  [ "$S_MEM" = - ] && S_MEM=512M
  [ "$S_IMAGE" = - ] && S_IMAGE=bootimage
  return 0
}

scenario_cleanup() {
  local f
  for f in "$work"/qemu.*.pid "$work"/swtpm.*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  [ -n "${swtpm_pid:-}" ] && kill "$swtpm_pid" 2>/dev/null
  rm -rf "$work"
}

# bootimage is the build's own image; any other name is a variant built in tests/boot/images.
scenario_image() {
  local path=$1/bootimage
  [ "$2" != bootimage ] && path=$1/tests/boot/images/$2.img
  [ -f "$path" ] || { echo "image $path missing (build the bootimage and boot_test_images targets)" >&2; return 1; }
  printf '%s' "$path"
}

# The run area of the image file $1 as the 32-bit entry computes it on the setup program's road
# (the loader leaves code32_start): RUN_START = code32_start rounded up to kernel_alignment, at least
# pref_address; RUN_END = RUN_START + init_size; IMAGE_AT = RUN_END - (_end - _head), where the entry
# moves the image. _end - _head is the PE SizeOfImage less the setup sectors (the protected-mode part
# starts there, _end is page-aligned). Hex strings, for the initrd field and the expectations.
scenario_run_area() {
  local values
  values=$(python3 - "$1" <<'EOF'
import struct, sys
f = open(sys.argv[1], "rb").read()
u32 = lambda o: struct.unpack_from("<I", f, o)[0]
pm = (f[0x1f1] + 1) * 512
align = u32(0x230)
start = max((u32(0x214) + align - 1) // align * align, struct.unpack_from("<Q", f, 0x258)[0])
image = u32(u32(0x3c) + 24 + 0x38) - pm
end = start + u32(0x260)
print("%#x %#x %#x %#x" % (start, end, end - image, u32(0x260)))
EOF
) || return 1
  read -r RUN_START RUN_END IMAGE_AT INIT_SIZE <<< "$values"
}

# initrd field: '-', a size (e.g. 3M, 100K, or exact bytes in hex, 0x67e0000: QEMU puts an initrd
# at the top of RAM, so its size picks where it starts), or top=HEX,at=EXPR: the initrd of
# top - at bytes, which a loader that ends it at top (the RAM top below the initrd limit) starts at
# EXPR, a page-aligned arithmetic expression over RUN_START, RUN_END and IMAGE_AT. A random file of
# that size; $INITRD_SIZE and $INITRD_CRC32 (and $INITRD_START, $INITRD_END for top=,at=) for the
# expectations.
scenario_initrd() {
  INITRD='' INITRD_START='' INITRD_END=''
  [ "$S_INITRD" = - ] && return 0
  INITRD=$1/initrd.img
  local bytes
  case $S_INITRD in
    top=*,at=*)
      local top=${S_INITRD%%,*} at=${S_INITRD#*,at=} expr='^[A-Z_0-9a-fx+*/&~()-]+$'
      top=${top#top=}
      [[ $top =~ ^0x[0-9a-f]+$ && $at =~ $expr ]] \
        || { echo "bad initrd field $S_INITRD" >&2; return 1; }
      at=$((at))
      (( at % 4096 == 0 && at < top )) || { echo "initrd start $at: not page-aligned or not below $top" >&2; return 1; }
      bytes=$((top - at))
      INITRD_START=$(printf '0x%x' "$at") INITRD_END=$(printf '0x%x' "$top") ;;
    0x*) bytes=$((S_INITRD)) ;;
    *) bytes=$(numfmt --from=iec "$S_INITRD") ;;
  esac
  head -c "$bytes" /dev/urandom > "$INITRD"
  INITRD_SIZE=$(printf '0x%x' "$(stat -c %s "$INITRD")")
  INITRD_CRC32=$(python3 -c 'import sys,zlib; print(hex(zlib.crc32(open(sys.argv[1],"rb").read())))' "$INITRD")
  INITRD_SHA256=$(sha256sum "$INITRD" | cut -d' ' -f1)
}

# firmware: seabios (default), ovmf, ovmf-secboot (snakeoil keys enrolled). Every run gets a fresh
# copy of the variables (scenario_run adds the flash drives).
scenario_firmware() {
  OVMF_CODE='' OVMF_VARS=''
  case $S_FIRMWARE in
    -|seabios) qemu+=(-bios /usr/share/seabios/bios.bin) ;;
    ovmf)
      OVMF_CODE=/usr/share/OVMF/OVMF_CODE_4M.fd OVMF_VARS=/usr/share/OVMF/OVMF_VARS_4M.fd ;;
    ovmf-secboot)
      OVMF_CODE=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd OVMF_VARS=/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd
      qemu+=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on) ;;
    *) echo "unknown firmware $S_FIRMWARE" >&2; return 1 ;;
  esac
}

# loader: kernel (QEMU -kernel), grub-bios32 (GRUB 'linux': 32-bit entry), grub-bios16 (GRUB
# 'linux16': the setup program), grub-efi (GRUB for EFI 'linux'), grub-efi-handover (GRUB for EFI
# 'linuxefi': the EFI handover entry), esp-shell (the UEFI shell's startup.nsh starts the image with
# the initrd as two initrd= files), esp (firmware boot manager from a
# FAT ESP), loader64/loader32 (our test loader; options joined with '+', e.g. loader64+copysector).
scenario_loader() {
  local build=$1 work=$2 image=$3
  case $S_LOADER in
    kernel)
      qemu+=(-kernel "$image" -append "$S_CMDLINE")
      # An 'if', not '&&': the last command of the function must not fail without an initrd.
      if [ -n "$INITRD" ]; then qemu+=(-initrd "$INITRD"); fi ;;
    grub-bios32|grub-bios16|grub-efi|grub-efi-handover)
      scenario_grub_iso "$work" "$image" || return 1
      qemu+=(-cdrom "$work/boot.iso" -boot d) ;;
    esp-shell)
      # No boot file on the ESP: OVMF falls back to its built-in shell, which runs startup.nsh; the
      # initrd goes in two halves through two initrd= words.
      mkdir -p "$work/esp"
      cp "$image" "$work/esp/bootimage.efi"
      local opts=$S_CMDLINE
      if [ -n "$INITRD" ]; then
        local half=$(( $(stat -c %s "$INITRD") / 2 ))
        head -c "$half" "$INITRD" > "$work/esp/a.img"
        tail -c +$((half + 1)) "$INITRD" > "$work/esp/b.img"
        opts+=" initrd=\\a.img initrd=\\b.img"
      fi
      printf 'fs0:\\bootimage.efi %s\r\n' "$opts" > "$work/esp/startup.nsh"
      qemu+=(-drive format=raw,file=fat:rw:"$work/esp") ;;
    esp)
      mkdir -p "$work/esp/EFI/BOOT"
      cp "$image" "$work/esp/EFI/BOOT/BOOTX64.EFI"
      qemu+=(-drive format=raw,file=fat:rw:"$work/esp") ;;
    loader64*|loader32*)
      local opts=${S_LOADER#loader??} entry=entry64
      [ "${S_LOADER:6:2}" = 32 ] && entry=entry32
      local mods="$image image"
      [ -n "$INITRD" ] && mods+=",$INITRD initrd"
      [ -n "${LOADER_PAGE:-}" ] && mods+=",$LOADER_PAGE page"
      qemu+=(-kernel "$build/tests/boot/boot_test_loader"
             -append "$entry ${opts//+/ } -- $S_CMDLINE" -initrd "$mods") ;;
    isolinux) scenario_isolinux_iso "$work" "$image" ;;
    systemd-boot) scenario_systemd_boot_esp "$work" "$image" ;;
    syslinux-efi) scenario_syslinux_efi_esp "$work" "$image" ;;
    ipxe) scenario_ipxe_tftp "$work" "$image" ;;
    *) echo "unknown loader $S_LOADER" >&2; return 1 ;;
  esac
}

scenario_grub_iso() {
  local work=$1 image=$2 dir=$1/iso platform=i386-pc cmd=linux initrd_cmd=initrd
  mkdir -p "$dir/boot/grub"
  cp "$image" "$dir/boot/bootimage"
  case $S_LOADER in
    grub-bios16) cmd=linux16 initrd_cmd=initrd16 ;;
    grub-efi) platform=x86_64-efi ;;
    # Debian GRUB's commands that call the image's EFI handover entry.
    grub-efi-handover) platform=x86_64-efi cmd=linuxefi initrd_cmd=initrdefi ;;
  esac
  {
    echo "set timeout=0"
    echo "set default=0"
    echo "menuentry boot {"
    echo "  $cmd /boot/bootimage $S_CMDLINE"
    [ -n "$INITRD" ] && cp "$INITRD" "$dir/boot/initrd" && echo "  $initrd_cmd /boot/initrd"
    echo "}"
  } > "$dir/boot/grub/grub.cfg"
  grub-mkrescue -d "/usr/lib/grub/$platform" -o "$work/boot.iso" "$dir" >"$work/grub-mkrescue.log" 2>&1 \
    || { cat "$work/grub-mkrescue.log"; return 1; }
}

# Runs QEMU once (run number $1, serial log $2) until it exits, the log shows a final line (a
# result or a halt), or the wait ends.
scenario_run() {
  local run=$1 log=$2 start=$SECONDS deadline=$((SECONDS + ${S_WAIT:-200})) pid swtpm_pid=
  local args=("${qemu[@]}" -serial "file:$2") key_sent=0 cat_pid=
  : > "$log"
  if [ "$SENDKEY" = 1 ]; then
    # Serial output through a pipe into the same log, so the run can also type on the serial port.
    mkfifo "$work/serial.$run.in" "$work/serial.$run.out"
    cat "$work/serial.$run.out" >> "$log" &
    cat_pid=$!
    args=("${qemu[@]}" -chardev "pipe,id=serial0,path=$work/serial.$run" -serial chardev:serial0)
  fi
  if [ -n "$OVMF_CODE" ]; then
    cp "$OVMF_VARS" "$work/vars.$run.fd"
    args+=(-drive if=pflash,format=raw,unit=0,readonly=on,file="$OVMF_CODE"
           -drive if=pflash,format=raw,unit=1,file="$work/vars.$run.fd")
  fi
  [ "$run" != 0 ] && args+=(-seed "$run")
  if [ "$SWTPM" = 1 ]; then
    scenario_swtpm "$run" || return 1
    args+=(-chardev "socket,id=chrtpm,path=$work/swtpm.$run.sock" -tpmdev emulator,id=tpm0,chardev=chrtpm
           -device tpm-tis,tpmdev=tpm0)
  fi
  local probe_pid=
  [ -n "$HALTS" ] && args+=(-qmp "unix:$work/qmp.$run.sock,server=on,wait=off")
  "${args[@]}" </dev/null >"$work/qemu.$run.out" 2>&1 &
  pid=$!
  echo "$pid" > "$work/qemu.$run.pid"
  if [ -n "$HALTS" ]; then
    # shellcheck disable=SC2154 # here: set by run_scenario
    python3 "$here/lib/halt_probe.py" "$work/qmp.$run.sock" "$log" "$HALTS" &
    probe_pid=$!
  fi
  local failed_at=
  while kill -0 "$pid" 2>/dev/null; do
    # The firmware boot manager giving up (an image refused) ends a run too.
    if grep -aqE 'TK RESULT|System halted|TL ERROR|TB halted|No bootable option or device was found' "$log"; then
      sleep 1
      break
    fi
    # After the UEFI stub's last line of a failed boot the firmware goes on to its next boot option
    # (BdsDxe's lines); wait for that at most 20 s.
    if [ -z "$failed_at" ] && grep -aqE 'efi_stub_entry\(\) failed!' "$log"; then failed_at=$SECONDS; fi
    if [ -n "$failed_at" ] && { sed -n '/efi_stub_entry() failed!/,$p' "$log" | grep -aq 'BdsDxe: ' ||
                                [ $((SECONDS - failed_at)) -ge 20 ]; }; then
      sleep 1
      break
    fi
    if [ "$SENDKEY" = 1 ] && [ $key_sent = 0 ] && grep -aq 'Press any key' "$log"; then
      printf '\r' > "$work/serial.$run.in"
      key_sent=1
      echo "run $run: key sent after $((SECONDS - start)) s"
    fi
    [ $SECONDS -ge $deadline ] && { echo "run $run: timeout after ${S_WAIT:-200}s"; break; }
    sleep 0.2
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if [ -n "$probe_pid" ]; then
    kill "$probe_pid" 2>/dev/null
    wait "$probe_pid" 2>/dev/null
  fi
  [ -n "$cat_pid" ] && wait "$cat_pid" 2>/dev/null
  rm -f "$work/qemu.$run.pid"
  if [ -n "${swtpm_pid:-}" ]; then
    kill "$swtpm_pid" 2>/dev/null
    wait "$swtpm_pid" 2>/dev/null
    rm -f "$work/swtpm.$run.pid"
  fi
  [ -s "$work/qemu.$run.out" ] && sed "s/^/qemu[$run]: /" "$work/qemu.$run.out"
  echo "run $run: $((SECONDS - start)) s"
  return 0
}

# A TPM 2.0 emulator per run, on a socket in the work directory (stopped by scenario_cleanup).
scenario_swtpm() {
  local run=$1
  local state=$work/tpm.$run
  mkdir -p "$state"
  swtpm socket --tpm2 --tpmstate "dir=$state" --ctrl "type=unixio,path=$work/swtpm.$run.sock" \
    --flags startup-clear --pid "file=$work/swtpm.$run.pid" >"$work/swtpm.$run.log" 2>&1 &
  swtpm_pid=$!
  local i
  for ((i = 0; i < 50; i++)); do [ -S "$work/swtpm.$run.sock" ] && return 0; sleep 0.1; done
  echo "run $run: swtpm did not start"; cat "$work/swtpm.$run.log"
  return 1
}

# 'repeat=N' in the qemu field: N boots in parallel, run i with -seed i; every item is checked
# against each boot, 'any:ITEM' against at least one, and 'distinct:KEY>=M' asks for at least M
# different values of KEY over them.
scenario_runs() {
  RUNS=0 SWTPM=0 SENDKEY=0 HALTS=
  local words=() w
  local given=$S_QEMU
  [ "$given" = - ] && given=
  read -r -a words <<< "$given"
  S_QEMU=
  for w in "${words[@]}"; do
    case $w in
      repeat=*) RUNS=${w#repeat=} ;; swtpm) SWTPM=1 ;; sendkey) SENDKEY=1 ;; halts=*) HALTS=${w#halts=} ;;
      disabled) ;; *) S_QEMU+="$w " ;;
    esac
  done
  S_QEMU=${S_QEMU% }
  [ -z "$S_QEMU" ] && S_QEMU=-
  return 0
}

# Expectations (separated by ' ; '), each against the serial log(s) with CRs removed:
#   PASS / FAIL          the line "TK RESULT PASS" / a line starting "TK RESULT FAIL"
#   key=value            the exact line "TK key=value"
#   key~regex            a line "TK key=..." whose value matches the extended regex
#   efi_e820             the e820 table equals our conversion of the EFI memory map the kernel found
#                        (lib/efi_e820_check.py); $INITRD_SHA256 and $LOADOPT_SHA256 (the load options
#                        QEMU -kernel hands OVMF, UTF-16 with terminator) are available too
#   key&MASK=VALUE       the first "TK key=" value, ANDed with MASK, equals VALUE (numbers as bash reads them)
#   "text"               text appears (printf %b escapes: \n), !"text" it does not
#   console:"text"       text appears once the BIOS console's breaks at 80 columns are taken out
#   check:NAME           tests/boot/checks/NAME.py LOG BUILD_DIR exits 0
# $CMDLINE, $INITRD_SIZE, $INITRD_CRC32, $INITRD_START, $INITRD_END, the image's $RUN_START,
# $RUN_END, $IMAGE_AT and $INIT_SIZE (scenario_run_area) and $TL_key (from the test loader's
# "TL key=value" lines) are replaced first.
scenario_check() {
  local failed=0 item log run_logs=() i
  if [ "$RUNS" = 0 ]; then
    run_logs=("$serial")
  else
    for ((i = 1; i <= RUNS; i++)); do run_logs+=("${serial%.serial}.$i.serial"); done
  fi
  local IFS=$'\n'
  for item in $(printf '%s' "$S_EXPECT" | sed 's/ ; /\n/g'); do
    item=$(trim "$item")
    [ -z "$item" ] && continue
    if [[ $item == distinct:* ]]; then
      scenario_distinct "${item#distinct:}" "${run_logs[@]}" || failed=1
      continue
    fi
    if [[ $item == any:* ]]; then
      scenario_any "${item#any:}" "${run_logs[@]}" || failed=1
      continue
    fi
    for log in "${run_logs[@]}"; do
      tr -d '\r' < "$log" > "$log.txt"
      local expanded
      expanded=$(trim "$(scenario_expand "$item" "$log.txt")")
      if scenario_item "$expanded" "$log.txt"; then echo "ok:   $expanded (${log##*/})"
      else echo "FAIL: $expanded (${log##*/})"; failed=1; fi
    done
  done
  if [ $failed = 1 ]; then
    for log in "${run_logs[@]}"; do echo "---- serial ($log) ----"; tr -d '\r' < "$log"; done
  fi
  return $failed
}

# any:ITEM holds when ITEM holds on at least one of the boots.
scenario_any() {
  local item=$1 log expanded
  shift
  for log in "$@"; do
    tr -d '\r' < "$log" > "$log.txt"
    expanded=$(trim "$(scenario_expand "$item" "$log.txt")")
    if scenario_item "$expanded" "$log.txt"; then echo "ok:   any:$expanded (${log##*/})"; return 0; fi
  done
  echo "FAIL: any:$item (no boot)"
  return 1
}

scenario_distinct() {
  local key=${1%%>=*} want=${1#*>=} n
  shift
  n=$(cat "$@" | tr -d '\r' | sed -n "s/^TK $key=//p" | sort -u | wc -l)
  if [ "$n" -ge "$want" ]; then echo "ok:   $n distinct $key (want >= $want)"; return 0; fi
  echo "FAIL: $n distinct $key (want >= $want)"
  return 1
}

scenario_expand() {
  local s=$1 log=$2 key value
  # Quoted replacements: a '&' in them stays a '&'.
  s=${s//\$CMDLINE/"$S_CMDLINE"}
  s=${s//\$INITRD_SIZE/"${INITRD_SIZE:-}"}
  s=${s//\$INITRD_CRC32/"${INITRD_CRC32:-}"}
  s=${s//\$INITRD_SHA256/"${INITRD_SHA256:-}"}
  s=${s//\$INITRD_START/"${INITRD_START:-}"}
  s=${s//\$INITRD_END/"${INITRD_END:-}"}
  s=${s//\$RUN_START/"$RUN_START"}
  s=${s//\$RUN_END/"$RUN_END"}
  s=${s//\$IMAGE_AT/"$IMAGE_AT"}
  s=${s//\$INIT_SIZE/"$INIT_SIZE"}
  # shellcheck disable=SC2016 # the literal name of the placeholder
  if [[ $s == *'$LOADOPT_SHA256'* ]]; then
    # QEMU -kernel under OVMF: the load options are the command line, " initrd=initrd" with an
    # initrd, as UTF-16 with its terminator.
    local opts=$S_CMDLINE
    [ -n "$INITRD" ] && opts+=" initrd=initrd"
    s=${s//\$LOADOPT_SHA256/$(python3 -c 'import sys,hashlib; print(hashlib.sha256((sys.argv[1]+"\0").encode("utf-16-le")).hexdigest())' "$opts")}
  fi
  while IFS=" " read -r key value; do
    s=${s//\$TL_$key/"$value"}
  done < <(sed -n 's/^TL \([a-z_0-9]*\)=\([^ ]*\)$/\1 \2/p' "$log")
  printf '%s' "$s"
}

scenario_item() {
  local item=$1 log=$2
  case $item in
    PASS) grep -qx 'TK RESULT PASS' "$log"; return ;;
    efi_e820) python3 "$(dirname "${BASH_SOURCE[0]}")/efi_e820_check.py" "$log"; return ;;
    FAIL) grep -q '^TK RESULT FAIL' "$log"; return ;;
    '!"'*'"') item=${item#!\"}; ! scenario_contains "${item%\"}" "$log"; return ;;
    '"'*'"') item=${item#\"}; scenario_contains "${item%\"}" "$log"; return ;;
    'console:"'*'"') item=${item#console:\"}; scenario_contains "${item%\"}" "$log" console; return ;;
    check:*) python3 "$here/checks/${item#check:}.py" "$log" "$build"; return ;;
  esac
  # key=value, key&mask=value or key~regex: the first '=' or '~' decides.
  local head=${item%%[=~]*} v
  local rest=${item:${#head}+1}
  case ${item:${#head}:1} in
    '~')
      while IFS= read -r v; do [[ $v =~ $rest ]] && return 0; done < <(sed -n "s/^TK $head=//p" "$log")
      return 1 ;;
    '=')
      if [[ $head == *'&'* ]]; then
        v=$(sed -n "s/^TK ${head%%&*}=//p" "$log" | head -n 1)
        [ -n "$v" ] && [ $(( v & ${head#*&} )) -eq $(( rest )) ]
      else
        grep -qxF "TK $item" "$log"
      fi ;;
    *) echo "bad expectation: $item" >&2; return 1 ;;
  esac
}

# scenario_contains TEXT LOG [console]: with 'console', the BIOS console's breaks are taken out of
# the log first (a line that fills the 80 columns goes on in the next one).
scenario_contains() {
  python3 - "$1" "$2" "${3:-}" <<'EOF'
import sys
text, log = sys.argv[1].encode().decode("unicode_escape").encode(), open(sys.argv[2], "rb").read()
if sys.argv[3] == "console":
    log = b"".join(line if len(line) == 80 else line + b"\n" for line in log.split(b"\n"))
sys.exit(0 if text in log else 1)
EOF
}
