# Host tests of the kernel modules: the fake kernel per sanitizer, and test binaries that export
# the fake's functions to the modules they load (dlopen).
include_guard(DIRECTORY)

function(fake_kernel_library name variant sanitize)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${sanitize} -Wall -Wextra -Werror -g -O1 -fno-omit-frame-pointer)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE FK_MODULE_DIR="${CMAKE_BINARY_DIR}/modules/${variant}"
    FK_SYMVERS="${CMAKE_BINARY_DIR}/modules/kernel.symvers")
  set_target_properties(${name} PROPERTIES CXX_STANDARD 20)
  add_dependencies(${name} kernel_symvers)
endfunction()

# kernel_test(NAME SOURCES ... MODULES ... [TSAN] [LABELS ...]): a GoogleTest binary with the fake
# kernel; under ASan and UBSan like every unit test, or under ThreadSanitizer with TSAN.
function(kernel_test name)
  cmake_parse_arguments(A "TSAN" "" "SOURCES;MODULES;LABELS" ${ARGN})
  if(A_TSAN)
    set(sanitize -fsanitize=thread)
    add_executable(${name} ${A_SOURCES} $<TARGET_OBJECTS:fake_kernel_tsan>)
    target_compile_options(${name} PRIVATE ${sanitize} -Wall -Wextra -Werror -g -O1)
    target_link_options(${name} PRIVATE ${sanitize})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "unit;${A_LABELS}" TIMEOUT 300
      ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
    set(variant tsan)
  else()
    unit_test(${name} SOURCES ${A_SOURCES} $<TARGET_OBJECTS:fake_kernel_asan> LIBS ${CMAKE_DL_LIBS}
      LABELS ${A_LABELS})
    set(variant host)
  endif()
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON CXX_STANDARD 20)
  foreach(m IN LISTS A_MODULES)
    add_dependencies(${name} ${m}_${variant}_module)
  endforeach()
endfunction()

# module_file_test(TEST NAME FIELD=VALUE ...): the module file's checks (modinfo, versions,
# signature, ELF), with the .modinfo fields it must carry, in key=value form.
function(module_file_test test name)
  set(dir ${CMAKE_BINARY_DIR}/modules)
  add_test(NAME ${test} COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fakes/kernel/check_module_file.py
    ${dir}/${name}.ko ${dir}/kernel.symvers ${dir}/signing_key.x509 ${name} ${ARGN})
  set_tests_properties(${test} PROPERTIES LABELS unit TIMEOUT 60)
endfunction()
