# Build checks of image code (ctest, label unit), run by tests/checks/check_image_objects.py:
# no SSE/AVX/MMX instruction, no constructor tables, no absolute relocation (64-bit image code),
# no dynamic section or GOT in a linked part, no symbol the image's own code does not define.
include_guard(GLOBAL)
# Cached: the functions below also run from other directories' scopes.
find_program(IMAGE_CHECK_PYTHON NAMES python3 REQUIRED)
set(IMAGE_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_image_objects.py CACHE INTERNAL "image build checks")

# Build constants and payload bounds come from the payload object the layout links in.
set(IMAGE_LINK_PROVIDED payload_begin payload_end kernel_memory_size kernel_text_size
  compressed_payload_length decompressed_image_length default_load_address kernel_bss_offset
  CACHE INTERNAL "symbols the image layout's payload object defines")

# image_object_checks(TARGET [MODE pm64|setup16|module]): every object of an object library.
function(image_object_checks target)
  cmake_parse_arguments(A "" "MODE" "" ${ARGN})
  if(NOT A_MODE)
    set(A_MODE pm64)
  endif()
  add_test(NAME check_objects_${target}
    COMMAND ${IMAGE_CHECK_PYTHON} ${IMAGE_CHECK_SCRIPT} --mode ${A_MODE} $<TARGET_OBJECTS:${target}>
    COMMAND_EXPAND_LISTS)
  set_tests_properties(check_objects_${target} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# image_archive_checks(TARGET LDS FILE [UNDEFINED] [ALLOW sym...]): the objects of a static library
# of 64-bit image code, then the same objects linked through the linker script. UNDEFINED also
# fails on any symbol that neither an object, the linker script nor the payload object defines.
function(image_archive_checks target)
  cmake_parse_arguments(A "UNDEFINED" "LDS" "ALLOW" ${ARGN})
  set(args --mode pm64 --link-lds ${A_LDS} --allow-lds ${A_LDS})
  if(A_UNDEFINED)
    list(APPEND args --undefined)
  endif()
  foreach(s IN LISTS IMAGE_LINK_PROVIDED A_ALLOW)
    list(APPEND args --allow ${s})
  endforeach()
  add_test(NAME check_archive_${target} COMMAND ${IMAGE_CHECK_PYTHON} ${IMAGE_CHECK_SCRIPT} ${args}
    $<TARGET_FILE:${target}>)
  set_tests_properties(check_archive_${target} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# image_linked_checks(NAME FILE path [ALLOW sym...]): a linked part as the build produced it: no
# undefined symbol, no dynamic section, no GOT, and (when linked with --emit-relocs) no absolute
# relocation; plus the instruction and constructor checks.
function(image_linked_checks name)
  cmake_parse_arguments(A "" "FILE" "ALLOW" ${ARGN})
  set(args --mode pm64 --linked)
  foreach(s IN LISTS A_ALLOW)
    list(APPEND args --allow ${s})
  endforeach()
  add_test(NAME check_linked_${name} COMMAND ${IMAGE_CHECK_PYTHON} ${IMAGE_CHECK_SCRIPT} ${args} ${A_FILE})
  set_tests_properties(check_linked_${name} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# Every object library built as image code (image_library marks it with BOOT_IMAGE_BUILD), found
# once every area has been added.
function(image_checks_collect dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(found)
  foreach(t IN LISTS targets)
    get_target_property(source_dir ${t} SOURCE_DIR)
    if(source_dir MATCHES "^${CMAKE_SOURCE_DIR}/testkernel(/|$)")
      continue() # the kernel proper the image carries, not image code
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(defs ${t} COMPILE_DEFINITIONS)
    if(type STREQUAL "OBJECT_LIBRARY" AND "BOOT_IMAGE_BUILD=1" IN_LIST defs)
      list(APPEND found ${t})
    endif()
  endforeach()
  foreach(d IN LISTS subdirs)
    image_checks_collect(${d} sub)
    list(APPEND found ${sub})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(image_checks_register_all)
  image_checks_collect(${CMAKE_SOURCE_DIR} libraries)
  foreach(t IN LISTS libraries)
    get_target_property(options ${t} COMPILE_OPTIONS)
    string(JOIN " " options ${options})
    if(options MATCHES "-m16")
      image_object_checks(${t} MODE setup16)
    elseif(options MATCHES "-mcmodel=kernel")
      image_object_checks(${t} MODE module)
    else()
      image_object_checks(${t} MODE pm64)
    endif()
  endforeach()
  if(TARGET pm_part AND DEFINED PM_LINKER_SCRIPT)
    if(IMAGE_CHECK_UNDEFINED)
      image_archive_checks(pm_part LDS ${PM_LINKER_SCRIPT} UNDEFINED)
    else()
      image_archive_checks(pm_part LDS ${PM_LINKER_SCRIPT})
    endif()
  endif()
endfunction()

# The checker's own test: one snippet per fault, compiled with the 64-bit image flags.
function(image_checks_selftest)
  add_test(NAME check_image_checks_selftest
    COMMAND ${IMAGE_CHECK_PYTHON} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/selftest.py ${CMAKE_CXX_COMPILER}
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/selftest.lds ${PM64_FLAGS})
  set_tests_properties(check_image_checks_selftest PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
