# The desktop shell: the page build, the embedded asset table generated from it, the WebKitGTK
# shell library and the program itself (build/bin/vexalo).

pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
# GTK's gmodule asks every program to export all its symbols (for GtkBuilder's signal lookup by
# name). Nothing here looks a symbol of the program up, and the export made the program ~1 MB
# larger (6,000 template instantiations in its dynamic symbol table), so the flag is dropped.
get_target_property(vexalo_gtk_link_options PkgConfig::GTK_WEBKIT INTERFACE_LINK_OPTIONS)
if(vexalo_gtk_link_options)
  list(REMOVE_ITEM vexalo_gtk_link_options "-Wl,--export-dynamic")
  set_target_properties(PkgConfig::GTK_WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${vexalo_gtk_link_options}")
endif()

# --- the page: `npm ci` (only when the lock file changed) and `npm run build` in web/
set(VEXALO_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(VEXALO_WEB_DIST "" CACHE PATH "Embed this page build (a folder with index.html) instead of building web/")
if(VEXALO_WEB_DIST)
  set(vexalo_dist ${VEXALO_WEB_DIST})
  file(GLOB_RECURSE vexalo_dist_files CONFIGURE_DEPENDS ${VEXALO_WEB_DIST}/*)
  set(vexalo_dist_depends ${vexalo_dist_files})
else()
  if(NOT EXISTS ${VEXALO_WEB_DIR}/package.json)
    message(FATAL_ERROR "web/package.json is missing: the page cannot be built (or set VEXALO_WEB_DIST)")
  endif()
  set(vexalo_dist ${VEXALO_WEB_DIR}/dist)
  file(GLOB_RECURSE vexalo_web_sources CONFIGURE_DEPENDS
    ${VEXALO_WEB_DIR}/src/* ${VEXALO_WEB_DIR}/public/*)
  file(GLOB vexalo_web_config CONFIGURE_DEPENDS
    ${VEXALO_WEB_DIR}/*.json ${VEXALO_WEB_DIR}/*.html ${VEXALO_WEB_DIR}/*.ts ${VEXALO_WEB_DIR}/*.js
    ${VEXALO_WEB_DIR}/*.mjs ${VEXALO_WEB_DIR}/*.cjs)
  set(vexalo_web_stamp ${CMAKE_BINARY_DIR}/generated/shell/web-build.stamp)
  add_custom_command(OUTPUT ${vexalo_web_stamp}
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/build_web.sh ${VEXALO_WEB_DIR} ${vexalo_web_stamp}
    DEPENDS ${vexalo_web_sources} ${vexalo_web_config} ${VEXALO_WEB_DIR}/scripts/early_commands.mjs
      ${CMAKE_SOURCE_DIR}/cmake/build_web.sh
    COMMENT "Building the page (npm run build in web/)"
    VERBATIM)
  set(vexalo_dist_depends ${vexalo_web_stamp})
endif()

# --- the asset table: every file of the page build as one Brotli stream, with the CSP hashes
add_executable(vexalo-asset-pack src/shell/asset_pack_tool.cpp)
target_link_libraries(vexalo-asset-pack PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(vexalo_assets_cpp ${CMAKE_BINARY_DIR}/generated/shell/embedded_assets.cpp)
set(vexalo_assets_blob ${CMAKE_BINARY_DIR}/generated/shell/embedded_assets.bin)
add_custom_command(OUTPUT ${vexalo_assets_cpp} ${vexalo_assets_blob}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/shell
  COMMAND vexalo-asset-pack ${vexalo_dist} ${vexalo_assets_cpp} ${vexalo_assets_blob}
  DEPENDS vexalo-asset-pack ${vexalo_dist_depends}
  COMMENT "Packing the page into the embedded asset table"
  VERBATIM)
add_library(vexalo_embedded_assets STATIC ${vexalo_assets_cpp})
target_include_directories(vexalo_embedded_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
# The table pulls the blob in with .incbin, which the compiler's dependency scan cannot see.
set_source_files_properties(${vexalo_assets_cpp} PROPERTIES OBJECT_DEPENDS ${vexalo_assets_blob})

# --- the shell's parts without GTK (asset serving and its body stream, context, permission check):
# unit-tested
add_library(vexalo_shell_base STATIC
  src/shell/assets.cpp src/shell/context.cpp src/shell/bridge_script.cpp src/shell/runtime_files.cpp
  src/shell/body_stream.cpp src/shell/rendering.cpp)
# GIO's headers and libraries only: its "-pthread" compile flag would keep the shell's tests from
# the test rig's precompiled header, and the threads library comes with vexalo_core already.
pkg_check_modules(GIO REQUIRED gio-2.0)
target_include_directories(vexalo_shell_base SYSTEM PUBLIC ${GIO_INCLUDE_DIRS})
target_link_libraries(vexalo_shell_base PUBLIC vexalo_core ${GIO_LINK_LIBRARIES})

# --- the WebKitGTK shell
add_library(vexalo_shell STATIC
  src/shell/shell.cpp src/shell/outbox.cpp src/shell/dialogs.cpp src/shell/run.cpp
  src/shell/clipboard.cpp src/shell/single_instance.cpp)
target_link_libraries(vexalo_shell PUBLIC vexalo_shell_base vexalo_core PkgConfig::GTK_WEBKIT)

add_executable(vexalo src/main.cpp)
target_link_libraries(vexalo PRIVATE vexalo_shell vexalo_embedded_assets)

# The shell's unit tests (tests/shell → test_shell) need the GTK-free part and the real table; the
# test targets exist only once tests/ has been read, hence the deferred call.
function(vexalo_link_shell_tests)
  if(TARGET test_shell)
    target_link_libraries(test_shell PRIVATE vexalo_shell_base vexalo_embedded_assets PkgConfig::BROTLI)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vexalo_link_shell_tests)

# The program with a few extra rows for measuring and testing the bridge (bench/, tests/e2e/).
add_executable(vexalo-shell-harness bench/shell_harness.cpp)
target_link_libraries(vexalo-shell-harness PRIVATE vexalo_shell vexalo_embedded_assets)

# The floor of the start-up figure: a bare GTK3 + WebKitGTK window loading one page (bench/).
# It paints with the setting the program chooses (src/shell/rendering.cpp), so the two compare alike.
add_executable(vexalo-bare-window bench/bare_window.cpp src/shell/rendering.cpp)
target_include_directories(vexalo-bare-window PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vexalo-bare-window PRIVATE PkgConfig::GTK_WEBKIT ${CMAKE_DL_LIBS})

# The screen watcher of the start-up figure: times any window from exec to its content on screen.
pkg_check_modules(X11_WATCH IMPORTED_TARGET x11 xext xdamage xtst)
if(X11_WATCH_FOUND)
  add_executable(vexalo-screen-watch bench/screen_watch.cpp)
  target_link_libraries(vexalo-screen-watch PRIVATE PkgConfig::X11_WATCH)
endif()
