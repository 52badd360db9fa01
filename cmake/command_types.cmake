# The page's types of the command table (web/src/bridge/command_types.ts), checked in beside the
# page's code and generated from the rows' declarations by vexalo-command-types. Every build checks
# the file: it fails while the file differs from the table. `cmake --build build --target
# command_types` writes it again.
add_executable(vexalo-command-types src/driver/command_types_main.cpp)
target_link_libraries(vexalo-command-types PRIVATE vexalo_core)

set(vexalo_command_types_file ${CMAKE_SOURCE_DIR}/web/src/bridge/command_types.ts)
set(vexalo_command_types_stamp ${CMAKE_BINARY_DIR}/generated/shell/command_types.checked)
add_custom_command(OUTPUT ${vexalo_command_types_stamp}
  COMMAND vexalo-command-types --check ${vexalo_command_types_file}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/shell
  COMMAND ${CMAKE_COMMAND} -E touch ${vexalo_command_types_stamp}
  DEPENDS vexalo-command-types ${vexalo_command_types_file}
  COMMENT "Checking web/src/bridge/command_types.ts against the command table"
  VERBATIM)
add_custom_target(command_types_check ALL DEPENDS ${vexalo_command_types_stamp})
add_custom_target(command_types
  COMMAND vexalo-command-types --write ${vexalo_command_types_file}
  DEPENDS vexalo-command-types
  COMMENT "Writing web/src/bridge/command_types.ts from the command table"
  VERBATIM)

# A row whose handler does not take what its specs read must not compile: each file under
# tests/app/compile_checks/ named refused_*.cpp is compiled with the back end's flags and must fail
# with the text on its `// refused with:` line; accepted.cpp, the same rows done right, must compile.
function(vexalo_add_compile_checks)
  if(NOT VEXALO_BUILD_TESTS)
    return()
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/tests/app/compile_checks)
  # Joined with "|": a ";" in a test's command line would split the argument.
  set(includes "$<JOIN:$<TARGET_PROPERTY:vexalo_core,INCLUDE_DIRECTORIES>,|>")
  set(defs "$<JOIN:$<TARGET_PROPERTY:vexalo_core,COMPILE_DEFINITIONS>,|>")
  # One test per file, so that the compiles run side by side.
  file(GLOB cases CONFIGURE_DEPENDS ${dir}/refused_*.cpp)
  if(NOT cases)
    message(FATAL_ERROR "no refused_*.cpp case under ${dir}")
  endif()
  foreach(case ${dir}/accepted.cpp ${cases})
    get_filename_component(name ${case} NAME_WE)
    if(name STREQUAL "accepted")
      set(test app.CompileChecks.RightRowsCompile)
    else()
      set(test app.CompileChecks.WrongRowsDoNotCompile.${name})
    endif()
    add_test(NAME ${test}
      COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DCASE=${case}
        "-DINCLUDES=${includes}" "-DDEFINES=${defs}"
        -P ${dir}/run_checks.cmake)
    set_tests_properties(${test} PROPERTIES TIMEOUT 300 COST 20)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vexalo_add_compile_checks)
