# Included at the end of tools/mkbootimage/CMakeLists.txt: the paths mkbootimage uses by default and
# the build's own image, build/bootimage, around the bundled test kernel.
set(mkbootimage_defaults)
set(bootimage_inputs)
set(bootimage_setup_args)
if(TARGET pm_part)
  list(APPEND mkbootimage_defaults MKBOOTIMAGE_PM_PART="$<TARGET_FILE:pm_part>")
  list(APPEND bootimage_inputs pm_part)
endif()
list(APPEND mkbootimage_defaults MKBOOTIMAGE_LINKER_SCRIPT="${CMAKE_SOURCE_DIR}/image/pm.lds")
if(TARGET setup16_bin)
  set(setup_bin ${CMAKE_BINARY_DIR}/image/setup/setup.bin)
  list(APPEND mkbootimage_defaults MKBOOTIMAGE_SETUP_BIN="${setup_bin}")
  list(APPEND bootimage_inputs setup16_bin ${setup_bin})
endif()
target_compile_definitions(mkbootimage PRIVATE ${mkbootimage_defaults})

if(TARGET pm_part AND TARGET testkernel)
  set(testkernel_elf ${CMAKE_BINARY_DIR}/testkernel/testkernel.elf)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bootimage
    COMMAND mkbootimage --kernel ${testkernel_elf} --output ${CMAKE_BINARY_DIR}/bootimage
    DEPENDS mkbootimage testkernel ${testkernel_elf} ${bootimage_inputs} ${CMAKE_SOURCE_DIR}/image/pm.lds
    COMMENT "Building the boot image around the test kernel"
    VERBATIM)
  add_custom_target(bootimage ALL DEPENDS ${CMAKE_BINARY_DIR}/bootimage)
endif()

# Host unit tests of the layout (sources in tests/unit/layout; that directory is three levels deep
# and so is no area of its own).
set(layout_tests ${CMAKE_SOURCE_DIR}/tests/unit/layout)
add_library(layout_fake_pm STATIC ${layout_tests}/fake_pm.s)
unit_test(layout_test SOURCES ${layout_tests}/layout_test.cpp ${layout_tests}/init_size_test.cpp
  ${layout_tests}/pm_elf_test.cpp
  LIBS mkbootimage_lib ZLIB::ZLIB)
target_compile_definitions(layout_test PRIVATE
  LAYOUT_FAKE_PM_ARCHIVE="$<TARGET_FILE:layout_fake_pm>" LAYOUT_FAKE_PM_LDS="${layout_tests}/fake_pm.lds")
add_dependencies(layout_test layout_fake_pm)

# The command line: missing options print the usage; a kernel that is no ELF is refused by name and
# leaves no output file behind.
add_test(NAME mkbootimage_cli COMMAND bash -c [[
  set -u
  out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
  "$0" --kernel x 2>"$out/usage"; [ $? = 2 ] && grep -q '^usage: mkbootimage' "$out/usage" || exit 1
  printf 'not an elf' > "$out/k"
  "$0" --kernel "$out/k" --output "$out/img" 2>"$out/err"; [ $? = 1 ] || exit 1
  grep -q "^mkbootimage: $out/k: " "$out/err" && [ ! -e "$out/img" ] && [ ! -e "$out/img.tmp" ]
]] $<TARGET_FILE:mkbootimage>)
set_tests_properties(mkbootimage_cli PROPERTIES LABELS unit TIMEOUT 60)
