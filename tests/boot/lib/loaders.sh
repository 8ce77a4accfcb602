# shellcheck shell=bash
# Boot loaders other than GRUB that start the image in the boot scenarios, each set up as a user
# would: isolinux on an ISO, systemd-boot and syslinux for UEFI on a FAT ESP, iPXE over QEMU's
# user network with its built-in TFTP server. The loader files come from Debian's packages, unpacked
# by scripts/setup into $BOOT_LOADERS (default /var/cache/project-src/loaders).
loaders_root=${BOOT_LOADERS:-/var/cache/project-src/loaders}

loader_file() {
  local f=$loaders_root/$1
  [ -f "$f" ] || { echo "loader file $f missing (run scripts/setup)" >&2; return 1; }
  printf '%s' "$f"
}

# isolinux: KERNEL and APPEND with initrd=, the serial console at 115200 baud; the BIOS boots the CD.
scenario_isolinux_iso() {
  local work=$1 image=$2 dir=$1/iso bin ldlinux append=$S_CMDLINE
  bin=$(loader_file usr/lib/ISOLINUX/isolinux.bin) || return 1
  ldlinux=$(loader_file usr/lib/syslinux/modules/bios/ldlinux.c32) || return 1
  mkdir -p "$dir/isolinux" "$dir/boot"
  cp "$bin" "$ldlinux" "$dir/isolinux/"
  cp "$image" "$dir/boot/bootimage"
  [ -n "$INITRD" ] && cp "$INITRD" "$dir/boot/initrd" && append+=" initrd=/boot/initrd"
  printf 'SERIAL 0 115200\nDEFAULT boot\nPROMPT 0\nTIMEOUT 0\nLABEL boot\n  KERNEL /boot/bootimage\n  APPEND %s\n' \
    "$append" > "$dir/isolinux/isolinux.cfg"
  xorriso -as mkisofs -o "$work/boot.iso" -b isolinux/isolinux.bin -c isolinux/boot.cat \
    -no-emul-boot -boot-load-size 4 -boot-info-table "$dir" >"$work/xorriso.log" 2>&1 \
    || { cat "$work/xorriso.log"; return 1; }
  qemu+=(-cdrom "$work/boot.iso" -boot d)
}

# systemd-boot as the ESP's default boot file, one loader entry with linux, initrd and options.
scenario_systemd_boot_esp() {
  local work=$1 image=$2 esp=$1/esp efi
  efi=$(loader_file usr/lib/systemd/boot/efi/systemd-bootx64.efi) || return 1
  mkdir -p "$esp/EFI/BOOT" "$esp/loader/entries"
  cp "$efi" "$esp/EFI/BOOT/BOOTX64.EFI"
  cp "$image" "$esp/bootimage"
  printf 'timeout 0\ndefault boot.conf\n' > "$esp/loader/loader.conf"
  {
    printf 'title boot\nlinux /bootimage\n'
    [ -n "$INITRD" ] && cp "$INITRD" "$esp/initrd" && printf 'initrd /initrd\n'
    printf 'options %s\n' "$S_CMDLINE"
  } > "$esp/loader/entries/boot.conf"
  qemu+=(-drive format=raw,file=fat:rw:"$esp")
}

# syslinux for UEFI as the ESP's default boot file, its ldlinux.e64 and syslinux.cfg beside it.
scenario_syslinux_efi_esp() {
  local work=$1 image=$2 esp=$1/esp efi ldlinux append=$S_CMDLINE
  efi=$(loader_file usr/lib/SYSLINUX.EFI/efi64/syslinux.efi) || return 1
  ldlinux=$(loader_file usr/lib/syslinux/modules/efi64/ldlinux.e64) || return 1
  mkdir -p "$esp/EFI/BOOT"
  cp "$efi" "$esp/EFI/BOOT/BOOTX64.EFI"
  cp "$ldlinux" "$esp/EFI/BOOT/"
  cp "$image" "$esp/bootimage"
  [ -n "$INITRD" ] && cp "$INITRD" "$esp/initrd" && append+=" initrd=/initrd"
  printf 'DEFAULT boot\nPROMPT 0\nTIMEOUT 0\nLABEL boot\n  KERNEL /bootimage\n  APPEND %s\n' \
    "$append" > "$esp/EFI/BOOT/syslinux.cfg"
  qemu+=(-drive format=raw,file=fat:rw:"$esp")
}

# iPXE from the network card's ROM (Debian's ipxe-qemu: legacy and UEFI images in one file) fetches boot.ipxe from QEMU's TFTP server; restrict=on keeps every packet
# inside QEMU. The same script serves both firmwares: under UEFI the stub reads the initrd that iPXE
# offers as a file through the initrd= word.
scenario_ipxe_tftp() {
  local work=$1 image=$2 dir=$1/tftp args=$S_CMDLINE
  mkdir -p "$dir"
  cp "$image" "$dir/bootimage"
  [ -n "$INITRD" ] && cp "$INITRD" "$dir/initrd.img" && args="initrd=initrd.img $args"
  {
    printf '#!ipxe\n'
    printf 'kernel bootimage %s\n' "$args"
    [ -n "$INITRD" ] && printf 'initrd initrd.img\n'
    printf 'boot\n'
  } > "$dir/boot.ipxe"
  qemu+=(-netdev "user,id=n0,restrict=on,tftp=$dir,bootfile=boot.ipxe" -device e1000,netdev=n0,romfile=/usr/lib/ipxe/qemu/efi-e1000.rom
         -boot n)
}
