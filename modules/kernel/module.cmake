# kernel_module(NAME SOURCES ... [DEPENDS_STRING] [INTREE]): the module file build/modules/NAME.ko (freestanding
# ELF64 relocatable object with .modinfo, __versions, the module record and an appended signature),
# and the same sources as shared objects for the host tests: build/modules/host/NAME.so (ASan and
# UBSan) and build/modules/host-tsan/NAME.so (ThreadSanitizer), which the fake kernel loads by name,
# and, where the fuzz targets can be built, build/modules/fuzz/NAME.so (clang, with coverage).
include_guard(DIRECTORY)
include(${CMAKE_SOURCE_DIR}/cmake/fuzz.cmake)

set(KERNEL_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
set(KERNEL_SYMVERS ${KERNEL_MODULE_DIR}/kernel.symvers)
set(KERNEL_SIGNING_KEY ${KERNEL_MODULE_DIR}/signing_key.pem)
set(KERNEL_SIGNING_CERT ${KERNEL_MODULE_DIR}/signing_key.x509)
set(KERNEL_HOST_FLAGS -Wall -Wextra -Werror -g -O1 -fPIC -fno-omit-frame-pointer)

function(kernel_module name)
  cmake_parse_arguments(A "DEPENDS_STRING;INTREE" "" "SOURCES" ${ARGN})
  set(tools ${CMAKE_SOURCE_DIR}/modules/kernel)
  set(gen ${CMAKE_CURRENT_BINARY_DIR})
  set(modfile ${gen}/${name}.mod.cpp)
  set(ko ${KERNEL_MODULE_DIR}/${name}.ko)
  set(depends_flag)
  if(A_DEPENDS_STRING)
    list(APPEND depends_flag --depends)
  endif()
  if(A_INTREE)
    list(APPEND depends_flag --intree)
  endif()

  image_library(${name}_ko_obj MODE module SOURCES ${A_SOURCES})
  target_compile_definitions(${name}_ko_obj PRIVATE KBUILD_MODNAME="${name}")
  add_custom_command(OUTPUT ${modfile}
    COMMAND python3 ${tools}/modpost.py --object $<TARGET_OBJECTS:${name}_ko_obj> --symvers ${KERNEL_SYMVERS}
            --name ${name} ${depends_flag} --out ${modfile}
    DEPENDS ${name}_ko_obj $<TARGET_OBJECTS:${name}_ko_obj> ${KERNEL_SYMVERS} ${tools}/modpost.py
    COMMAND_EXPAND_LISTS
    COMMENT "Versioning the symbols of ${name}")
  image_library(${name}_ko_mod MODE module SOURCES ${modfile})
  add_dependencies(${name}_ko_obj kernel_symvers)

  add_custom_command(OUTPUT ${ko}
    COMMAND ld -r -o ${gen}/${name}.unsigned.ko $<TARGET_OBJECTS:${name}_ko_obj> $<TARGET_OBJECTS:${name}_ko_mod>
    COMMAND strip --strip-debug ${gen}/${name}.unsigned.ko
    COMMAND python3 ${tools}/sign.py ${gen}/${name}.unsigned.ko ${KERNEL_SIGNING_KEY} ${KERNEL_SIGNING_CERT} ${ko}
    DEPENDS ${name}_ko_obj ${name}_ko_mod $<TARGET_OBJECTS:${name}_ko_obj> $<TARGET_OBJECTS:${name}_ko_mod>
            ${KERNEL_SIGNING_KEY} ${KERNEL_SIGNING_CERT} ${tools}/sign.py
    COMMAND_EXPAND_LISTS
    COMMENT "Linking and signing ${name}.ko")
  add_custom_target(${name}_ko ALL DEPENDS ${ko})
  add_dependencies(${name}_ko kernel_signing_key)

  foreach(variant host host-tsan)
    if(variant STREQUAL "host")
      set(target ${name}_host_module)
      set(sanitize ${HOST_SANITIZE})
    else()
      set(target ${name}_tsan_module)
      set(sanitize -fsanitize=thread)
    endif()
    add_library(${target} SHARED ${A_SOURCES} ${modfile})
    target_compile_options(${target} PRIVATE ${sanitize} ${KERNEL_HOST_FLAGS})
    target_link_options(${target} PRIVATE ${sanitize} -Wl,-Bsymbolic)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(${target} PRIVATE KBUILD_MODNAME="${name}")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} PREFIX "" CXX_STANDARD 20
      CXX_EXTENSIONS ON LIBRARY_OUTPUT_DIRECTORY ${KERNEL_MODULE_DIR}/${variant})
  endforeach()
  if(FUZZ_ENABLED)
    set(target ${name}_fuzz_module)
    add_library(${target} SHARED ${A_SOURCES} ${modfile})
    fuzz_use_clang(${target})
    target_compile_options(${target} PRIVATE ${FUZZ_SANITIZE} -fsanitize=fuzzer-no-link ${KERNEL_HOST_FLAGS})
    target_link_options(${target} PRIVATE ${FUZZ_SANITIZE} -Wl,-Bsymbolic)
    target_compile_definitions(${target} PRIVATE KBUILD_MODNAME="${name}")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} PREFIX "" CXX_EXTENSIONS ON
      LIBRARY_OUTPUT_DIRECTORY ${KERNEL_MODULE_DIR}/fuzz)
  endif()
endfunction()
