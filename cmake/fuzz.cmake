# libFuzzer targets. libFuzzer needs clang while the project's host compiler is GCC, so the fuzz
# build rebuilds the product sources and fakes as targets of their own whose compile and link
# commands go to clang through a launcher (cmake/fuzz_clang.sh). Nothing built by GCC is linked
# into a fuzz target (the two compilers' sanitizer runtimes differ).
# Included by every fuzz directory (the variables below are per directory).

find_program(FUZZ_CLANG clang)
find_program(FUZZ_CLANGXX clang++)
set(FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs under ctest (longer runs: run the binary)")
set(FUZZ_ENABLED OFF)
if(FUZZ_CLANG AND FUZZ_CLANGXX)
  execute_process(COMMAND ${FUZZ_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE fuzz_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(EXISTS "${fuzz_runtime}")
    set(FUZZ_ENABLED ON)
  endif()
endif()
get_property(fuzz_told GLOBAL PROPERTY FUZZ_TOLD)
if(NOT FUZZ_ENABLED AND NOT fuzz_told)
  set_property(GLOBAL PROPERTY FUZZ_TOLD ON)
  message(STATUS "fuzz: clang or its libFuzzer runtime missing (scripts/setup installs them); no fuzz targets")
endif()

set(FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# Product code: coverage for the fuzzer, and the same renaming of the C library routines as the
# GCC host build (tests/fakes/host_names.h).
set(FUZZ_PRODUCT_FLAGS ${FUZZ_SANITIZE} -fsanitize=fuzzer-no-link -fno-builtin
  -include ${CMAKE_SOURCE_DIR}/tests/fakes/host_names.h -g -O1 -Wall -Wextra)
set(FUZZ_SUPPORT_FLAGS ${FUZZ_SANITIZE} -g -O1 -Wall -Wextra)
# Host tools' code (mkbootimage): coverage, the host C library as it is.
set(FUZZ_TOOL_FLAGS ${FUZZ_SANITIZE} -fsanitize=fuzzer-no-link -g -O1 -Wall -Wextra)

function(fuzz_use_clang target)
  set(launcher ${CMAKE_SOURCE_DIR}/cmake/fuzz_clang.sh)
  set_target_properties(${target} PROPERTIES
    C_COMPILER_LAUNCHER "${launcher};${FUZZ_CLANG}"
    CXX_COMPILER_LAUNCHER "${launcher};${FUZZ_CLANGXX}"
    C_LINKER_LAUNCHER "${launcher};${FUZZ_CLANGXX}"
    CXX_LINKER_LAUNCHER "${launcher};${FUZZ_CLANGXX}"
    CXX_STANDARD 20 EXCLUDE_FROM_ALL OFF)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PUBLIC BOOT_HOST_BUILD=1)
endfunction()

# fuzz_product_library(NAME SOURCES ... [INCLUDES ...] [DEFINES ...] [OPTIONS ...]): product code
# for the fuzzers. fuzz_support_library(NAME SOURCES ...): fakes and helpers, sanitized but not
# coverage-guided. fuzz_tool_library(NAME SOURCES ...): host tool code, coverage-guided, not renamed.
# A second call with the same NAME is ignored, so every target may ask for one.
function(fuzz_product_library name)
  fuzz_library(${name} "${FUZZ_PRODUCT_FLAGS}" ${ARGN})
endfunction()

function(fuzz_support_library name)
  fuzz_library(${name} "${FUZZ_SUPPORT_FLAGS}" ${ARGN})
endfunction()

function(fuzz_tool_library name)
  fuzz_library(${name} "${FUZZ_TOOL_FLAGS}" ${ARGN})
endfunction()

function(fuzz_library name flags)
  if(TARGET ${name} OR NOT FUZZ_ENABLED)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEFINES;OPTIONS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  fuzz_use_clang(${name})
  target_compile_options(${name} PRIVATE ${flags} ${A_OPTIONS})
  target_include_directories(${name} PRIVATE ${A_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${A_DEFINES})
endfunction()

# fuzz_area(AREA): the host sources of a product area (the directory's *.cpp and *.c except
# *.image.cpp, as product_area builds them for the unit tests) as library fuzz_AREA.
function(fuzz_area area)
  set(dir ${CMAKE_SOURCE_DIR}/${area})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER sources EXCLUDE REGEX "\\.image\\.cpp$")
  string(REPLACE "/" "_" name ${area})
  set(extra)
  if(area STREQUAL "decompressor")
    fuzz_zlib()
    set(extra INCLUDES ${CMAKE_BINARY_DIR}/decompressor/zlib/src)
  elseif(area STREQUAL "coco/insn" AND NOT TARGET fuzz_${name})
    # The decoder's attribute tables, generated here for the library of this directory.
    set(tables ${CMAKE_CURRENT_BINARY_DIR}/fuzz_insn_attr_tables.cpp)
    set(map ${CMAKE_SOURCE_DIR}/tools/insn)
    add_custom_command(OUTPUT ${tables}
      COMMAND python3 ${map}/gen_attr_tables.py ${map}/opcode_map.txt ${tables}
      DEPENDS ${map}/gen_attr_tables.py ${map}/opcode_map.txt)
    list(APPEND sources ${tables})
  endif()
  fuzz_product_library(fuzz_${name} SOURCES ${sources} ${extra})
endfunction()

# zlib's inflate as decompressor/zlib builds it (sources copied into its build directory).
function(fuzz_zlib)
  set(src ${CMAKE_BINARY_DIR}/decompressor/zlib/src)
  fuzz_product_library(fuzz_zlib
    SOURCES ${src}/inflate.c ${src}/inftrees.c ${src}/inffast.c ${src}/adler32.c
    INCLUDES ${src} DEFINES Z_SOLO Z_PREFIX NO_GZIP HAVE_MEMCPY
    OPTIONS "SHELL:-include ${CMAKE_SOURCE_DIR}/decompressor/zlib/zlib_libc.h" -Wno-all -Wno-extra)
endfunction()

# fuzz_fake(NAME): tests/fakes/NAME/*.cpp as library fuzz_fake_NAME.
function(fuzz_fake fake)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/${fake}/*.cpp)
  fuzz_support_library(fuzz_fake_${fake} SOURCES ${sources})
endfunction()

# fuzz_target(NAME SOURCES ... [AREAS area...] [FAKES fake...] [LIBS ...] [SEEDS dir] [DICT file]
#             [SECONDS n] [MAX_LEN n] [ARGS ...] [NO_TEST]):
# a libFuzzer binary NAME and the ctest test fuzz.NAME (a trailing _fuzz dropped; labels fuzz and
# fuzz_target, the one tests/fuzz/run_all reads), which runs it for SECONDS (default FUZZ_SECONDS)
# from the committed seeds; inputs it finds go to a work corpus in the build tree (never into the
# source tree), crashes to NAME-crash-* beside the binary. MAX_LEN bounds the input length (libFuzzer
# otherwise stays at 4 KiB unless a seed is longer). AREAS and FAKES name product areas (fuzz_area)
# and fakes (fuzz_fake) to build and link; all libraries are linked as one group, so their order and
# mutual references do not matter. NO_TEST builds the binary only.
function(fuzz_target name)
  if(NOT FUZZ_ENABLED)
    return()
  endif()
  cmake_parse_arguments(A "NO_TEST" "SEEDS;DICT;SECONDS;MAX_LEN" "SOURCES;AREAS;FAKES;LIBS;ARGS" ${ARGN})
  foreach(area IN LISTS A_AREAS)
    fuzz_area(${area})
    string(REPLACE "/" "_" lib ${area})
    list(APPEND A_LIBS fuzz_${lib})
    if(area STREQUAL "decompressor")
      list(APPEND A_LIBS fuzz_zlib)
    endif()
  endforeach()
  foreach(fake IN LISTS A_FAKES)
    fuzz_fake(${fake})
    list(APPEND A_LIBS fuzz_fake_${fake})
  endforeach()
  add_executable(${name} ${A_SOURCES})
  fuzz_use_clang(${name})
  target_compile_options(${name} PRIVATE ${FUZZ_SANITIZE} -fsanitize=fuzzer -g -O1 -Wall -Wextra)
  target_link_options(${name} PRIVATE ${FUZZ_SANITIZE} -fsanitize=fuzzer)
  if(A_LIBS)
    string(REPLACE ";" "," libs "${A_LIBS}")
    target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,${libs}>")
  endif()
  if(A_NO_TEST)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS ${FUZZ_SECONDS})
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${work})
  set(args -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
      -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-crash-)
  if(A_MAX_LEN)
    list(APPEND args -max_len=${A_MAX_LEN})
  endif()
  if(A_DICT)
    list(APPEND args -dict=${A_DICT})
  endif()
  list(APPEND args ${A_ARGS} ${work})
  if(A_SEEDS)
    list(APPEND args ${A_SEEDS})
  endif()
  string(REGEX REPLACE "_fuzz$" "" test ${name})
  add_test(NAME fuzz.${test} COMMAND ${name} ${args})
  math(EXPR timeout "${A_SECONDS} + 60")
  set_tests_properties(fuzz.${test} PROPERTIES LABELS "fuzz;fuzz_target" TIMEOUT ${timeout})
endfunction()
