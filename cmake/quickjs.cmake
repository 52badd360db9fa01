# The JavaScript engine of the code sandbox and its child-process runner.
#
# QuickJS comes as C sources pinned in third_party/quickjs.lock and fetched by
# scripts/install.d/quickjs.sh (install-deps.sh runs it; so does this file when they are missing).
# Only the engine's own files are compiled, into our own static library; the runner executable
# `vexalo-sandbox` links nothing else, so it starts quickly and holds no program state.
set(VEXALO_QUICKJS_DIR ${CMAKE_SOURCE_DIR}/third_party/quickjs)
if(NOT EXISTS ${VEXALO_QUICKJS_DIR}/quickjs.c)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/install.d/quickjs.sh RESULT_VARIABLE quickjs_rc)
  if(NOT quickjs_rc EQUAL 0 OR NOT EXISTS ${VEXALO_QUICKJS_DIR}/quickjs.c)
    message(FATAL_ERROR "QuickJS sources missing: run scripts/install-deps.sh")
  endif()
endif()
file(READ ${VEXALO_QUICKJS_DIR}/VERSION VEXALO_QUICKJS_VERSION)
string(STRIP "${VEXALO_QUICKJS_VERSION}" VEXALO_QUICKJS_VERSION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/third_party/quickjs.lock)

add_library(vexalo_quickjs STATIC
  ${VEXALO_QUICKJS_DIR}/quickjs.c ${VEXALO_QUICKJS_DIR}/libregexp.c ${VEXALO_QUICKJS_DIR}/libunicode.c
  ${VEXALO_QUICKJS_DIR}/cutils.c ${VEXALO_QUICKJS_DIR}/libbf.c)
target_include_directories(vexalo_quickjs SYSTEM PUBLIC ${VEXALO_QUICKJS_DIR})
target_compile_definitions(vexalo_quickjs PRIVATE _GNU_SOURCE CONFIG_BIGNUM
  CONFIG_VERSION="${VEXALO_QUICKJS_VERSION}")
# Third-party code: its warnings are not ours to fix; silenced for this target only.
target_compile_options(vexalo_quickjs PRIVATE -w)
set_target_properties(vexalo_quickjs PROPERTIES C_STANDARD 11 C_EXTENSIONS ON POSITION_INDEPENDENT_CODE ON)
target_link_libraries(vexalo_quickjs PUBLIC m Threads::Threads)

add_executable(vexalo-sandbox
  ${CMAKE_SOURCE_DIR}/src/sandbox_runner/main.cpp ${CMAKE_SOURCE_DIR}/src/sandbox_runner/js_engine.cpp)
target_include_directories(vexalo-sandbox PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vexalo-sandbox PRIVATE vexalo_quickjs)
# Linked statically: a run starts a fresh process, and without the dynamic loader it starts at once.
target_link_options(vexalo-sandbox PRIVATE -static)

# The parent side finds the runner beside its own executable or, for the test and benchmark
# executables of this build tree, at its place in the build tree.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/sandbox/runner_client.cpp PROPERTIES
  COMPILE_DEFINITIONS VEXALO_SANDBOX_BUILD_PATH="$<TARGET_FILE:vexalo-sandbox>")
add_dependencies(vexalo_core vexalo-sandbox)
