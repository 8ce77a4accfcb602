# Helpers of run_scenario. A row of scenarios.txt has ten fields separated by '|':
#   name | firmware | loader | image | cmdline | initrd | cpu | mem | qemu | expect
# '-' leaves a field at its default. See the head of scenarios.txt for the values.

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }

scenario_row() {
  grep -E "^[[:space:]]*$2[[:space:]]*\|" "$1" | head -n 1 | grep .
}

scenario_fields() {
  local IFS='|'
  read -r -a f <<< "$1"
  S_NAME=$(trim "${f[0]}")
  S_FIRMWARE=$(trim "${f[1]:--}")
  S_LOADER=$(trim "${f[2]:--}")
  S_IMAGE=$(trim "${f[3]:--}")
  S_CMDLINE=$(trim "${f[4]:--}")
  S_INITRD=$(trim "${f[5]:--}")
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
  [ -n "${qemu_pid:-}" ] && kill "$qemu_pid" 2>/dev/null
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

# initrd field: '-' or a size (e.g. 3M, 100K): a random file of that size; its CRC-32 and size
# are available to the expectations as $INITRD_CRC32 and $INITRD_SIZE.
scenario_initrd() {
  INITRD=
  [ "$S_INITRD" = - ] && return 0
  INITRD=$1/initrd.img
  head -c "$(numfmt --from=iec "$S_INITRD")" /dev/urandom > "$INITRD"
  INITRD_SIZE=$(printf '0x%x' "$(stat -c %s "$INITRD")")
  INITRD_CRC32=$(python3 -c 'import sys,zlib; print(hex(zlib.crc32(open(sys.argv[1],"rb").read())))' "$INITRD")
}

# firmware: seabios (default), ovmf, ovmf-secboot (snakeoil keys enrolled). Fresh variables per run.
scenario_firmware() {
  case $S_FIRMWARE in
    -|seabios) qemu+=(-bios /usr/share/seabios/bios.bin) ;;
    ovmf)
      cp /usr/share/OVMF/OVMF_VARS_4M.fd "$1/vars.fd"
      qemu+=(-drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd
             -drive if=pflash,format=raw,unit=1,file="$1/vars.fd") ;;
    ovmf-secboot)
      cp /usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd "$1/vars.fd"
      qemu+=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on
             -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd
             -drive if=pflash,format=raw,unit=1,file="$1/vars.fd") ;;
    *) echo "unknown firmware $S_FIRMWARE" >&2; return 1 ;;
  esac
}

# loader: kernel (QEMU -kernel), grub-bios32 (GRUB 'linux': 32-bit entry), grub-bios16 (GRUB
# 'linux16': the setup program), grub-efi (GRUB for EFI 'linux'), esp (firmware boot manager from a
# FAT ESP), loader64/loader32 (our test loader; options joined with '+', e.g. loader64+copysector).
scenario_loader() {
  local build=$1 work=$2 image=$3
  case $S_LOADER in
    kernel)
      qemu+=(-kernel "$image" -append "$S_CMDLINE")
      [ -n "$INITRD" ] && qemu+=(-initrd "$INITRD") ;;
    grub-bios32|grub-bios16|grub-efi)
      scenario_grub_iso "$work" "$image" || return 1
      qemu+=(-cdrom "$work/boot.iso" -boot d) ;;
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

# Runs QEMU until it exits, the serial log shows a final line (a result or a halt), or the wait ends.
scenario_run() {
  local wait=$1 deadline=$((SECONDS + $1))
  "${qemu[@]}" </dev/null >"$work/qemu.out" 2>&1 &
  qemu_pid=$!
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if grep -aqE 'TK RESULT|System halted|TL ERROR' "$serial"; then
      sleep 1
      break
    fi
    [ $SECONDS -ge $deadline ] && { echo "timeout after ${wait}s"; break; }
    sleep 0.2
  done
  kill "$qemu_pid" 2>/dev/null
  wait "$qemu_pid" 2>/dev/null
  qemu_pid=
  [ -s "$work/qemu.out" ] && sed 's/^/qemu: /' "$work/qemu.out"
  return 0
}

# Expectations (separated by ' ; '), each against the serial log with CRs removed:
#   PASS / FAIL          the line "TK RESULT PASS" / a line starting "TK RESULT FAIL"
#   key=value            the exact line "TK key=value"
#   key~regex            a line "TK key=..." whose value matches the extended regex
#   "text"               text appears (printf %b escapes: \n), !"text" it does not
# $CMDLINE, $INITRD_SIZE, $INITRD_CRC32 and $TL_key (from the test loader's "TL key=value" lines)
# are replaced first.
scenario_check() {
  local log=$work/serial.txt failed=0 item
  tr -d '\r' < "$serial" > "$log"
  local IFS=$'\n'
  for item in $(printf '%s' "$S_EXPECT" | sed 's/ ; /\n/g'); do
    item=$(trim "$(scenario_expand "$item" "$log")")
    [ -z "$item" ] && continue
    if scenario_item "$item" "$log"; then echo "ok:   $item"; else echo "FAIL: $item"; failed=1; fi
  done
  if [ $failed = 1 ]; then
    echo "---- serial ($serial) ----"
    cat "$log"
  fi
  return $failed
}

scenario_expand() {
  local s=$1 log=$2 key value
  s=${s//\$CMDLINE/$S_CMDLINE}
  s=${s//\$INITRD_SIZE/${INITRD_SIZE:-}}
  s=${s//\$INITRD_CRC32/${INITRD_CRC32:-}}
  while read -r key value; do
    s=${s//\$TL_$key/$value}
  done < <(sed -n 's/^TL \([a-z_0-9]*\)=\([^ ]*\)$/\1 \2/p' "$log")
  printf '%s' "$s"
}

scenario_item() {
  local item=$1 log=$2
  case $item in
    PASS) grep -qx 'TK RESULT PASS' "$log" ;;
    FAIL) grep -q '^TK RESULT FAIL' "$log" ;;
    '!"'*'"') item=${item#!\"}; ! scenario_contains "${item%\"}" "$log" ;;
    '"'*'"') item=${item#\"}; scenario_contains "${item%\"}" "$log" ;;
    *=*) grep -qxF "TK $item" "$log" ;;
    *~*)
      local key=${item%%~*} re=${item#*~} v
      while IFS= read -r v; do [[ $v =~ $re ]] && return 0; done < <(sed -n "s/^TK $key=//p" "$log")
      return 1 ;;
    *) echo "bad expectation: $item" >&2; return 1 ;;
  esac
}

scenario_contains() {
  python3 -c 'import sys; sys.exit(0 if sys.argv[1].encode().decode("unicode_escape").encode() in open(sys.argv[2],"rb").read() else 1)' "$1" "$2"
}
