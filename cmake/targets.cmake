# One function per build mode: image code for 64-bit (pm64), the 16-bit setup program (setup16),
# kernel modules (module), and the host (product sources rebuilt for the tests, unit tests).

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set(PM64_FLAGS
  -std=gnu++20 -ffreestanding -nostdlib -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -fno-stack-protector -fcf-protection=none -mno-red-zone -mgeneral-regs-only
  -fPIE -fvisibility=hidden -fno-asynchronous-unwind-tables -fno-tree-loop-distribute-patterns
  -fno-jump-tables -O2 -Wall -Wextra -Werror -m64 -march=x86-64 -mno-sse -mno-mmx -mno-avx
  -include ${CMAKE_SOURCE_DIR}/include/image_visibility.h)
set(PM64_CFLAGS
  -std=gnu11 -ffreestanding -nostdlib -fno-stack-protector -fcf-protection=none -mno-red-zone
  -mgeneral-regs-only -fPIE -fvisibility=hidden -fno-asynchronous-unwind-tables
  -fno-tree-loop-distribute-patterns -fno-jump-tables -O2 -m64 -mno-sse -mno-mmx -mno-avx
  -include ${CMAKE_SOURCE_DIR}/include/image_visibility.h)
set(SETUP16_FLAGS
  -std=gnu++20 -m16 -march=i386 -Os -fno-pic -fno-pie -mgeneral-regs-only -mpreferred-stack-boundary=2
  -ffreestanding -nostdlib -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-stack-protector -fcf-protection=none -fno-asynchronous-unwind-tables
  -fno-tree-loop-distribute-patterns -fno-jump-tables -fstack-usage -Wall -Wextra -Werror)
set(MODULE_FLAGS
  -std=gnu++20 -ffreestanding -nostdlib -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -fno-stack-protector -fcf-protection=none -mcmodel=kernel -fno-pic -fno-pie
  -mno-red-zone -mgeneral-regs-only -fno-asynchronous-unwind-tables -fno-tree-loop-distribute-patterns
  -O2 -Wall -Wextra -Werror)

# Host builds of product code: sanitizers, and the image's C library names renamed so the
# product's own string routines never collide with the host C library.
set(HOST_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(HOST_PRODUCT_FLAGS ${HOST_SANITIZE} -fno-builtin -include ${CMAKE_SOURCE_DIR}/tests/fakes/host_names.h
  -Wall -Wextra -Werror -g -O1)

# image_library(NAME MODE pm64|setup16|module SOURCES ...): an object library of image code.
function(image_library name)
  cmake_parse_arguments(A "" "MODE" "SOURCES;INCLUDES" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  string(TOUPPER "${A_MODE}" mode)
  set(cxx ${${mode}_FLAGS})
  if(mode STREQUAL "PM64")
    set(cc ${PM64_CFLAGS})
  else()
    set(cc ${cxx})
    list(FILTER cc EXCLUDE REGEX "^-std=|^-fno-rtti$|^-fno-exceptions$|^-fno-threadsafe-statics$|^-fno-use-cxa-atexit$")
  endif()
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${cxx}> $<$<COMPILE_LANGUAGE:C>:${cc}> $<$<COMPILE_LANGUAGE:ASM>:${cc}>)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${A_INCLUDES})
  set_target_properties(${name} PROPERTIES CXX_STANDARD 20 POSITION_INDEPENDENT_CODE OFF)
  target_compile_definitions(${name} PRIVATE BOOT_IMAGE_BUILD=1)
endfunction()

# host_library(NAME SOURCES ... [LIBS ...]): product sources rebuilt for the host tests.
function(host_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${HOST_PRODUCT_FLAGS}> $<$<COMPILE_LANGUAGE:C>:${HOST_PRODUCT_FLAGS}>)
  target_link_options(${name} PUBLIC ${HOST_SANITIZE})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${A_INCLUDES})
  target_compile_definitions(${name} PUBLIC BOOT_HOST_BUILD=1)
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# unit_test(NAME SOURCES ... [LIBS ...] [LABELS ...]): a GoogleTest binary under ASan and UBSan.
function(unit_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${HOST_SANITIZE} -Wall -Wextra -Werror -g -O1)
  target_link_options(${name} PRIVATE ${HOST_SANITIZE})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE BOOT_HOST_BUILD=1)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(labels unit ${A_LABELS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# product_area(NAME [MODE pm64] [LIBS host libs...]): the sources of the current directory as an
# image object library NAME_pm64 (every *.cpp, *.c and *.S) and a host library NAME_host (every
# *.cpp and *.c except *.image.cpp, which hold code that only makes sense inside the image).
function(product_area name)
  cmake_parse_arguments(A "" "MODE" "LIBS;DEFINES" ${ARGN})
  if(NOT A_MODE)
    set(A_MODE pm64)
  endif()
  file(GLOB cxx CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB asm CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  set(host ${cxx})
  list(FILTER host EXCLUDE REGEX "\\.image\\.cpp$")
  if(cxx OR asm)
    image_library(${name}_${A_MODE} MODE ${A_MODE} SOURCES ${cxx} ${asm})
    if(A_DEFINES)
      target_compile_definitions(${name}_${A_MODE} PRIVATE ${A_DEFINES})
    endif()
  endif()
  if(host)
    host_library(${name}_host SOURCES ${host} LIBS ${A_LIBS})
    if(A_DEFINES)
      target_compile_definitions(${name}_host PRIVATE ${A_DEFINES})
    endif()
  endif()
endfunction()
