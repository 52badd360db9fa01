# The page's Python runtime: the files its loader needs for core-only use, taken from the pinned npm
# package in third_party/pyodide (integrity checked by `npm ci` against the lock file) and copied
# into the data folder beside the program, build/share/vexalo/pyodide, which the app:// scheme
# serves under /pyodide/. They stay out of the executable.
set(VEXALO_PYODIDE_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/third_party/pyodide)
set(VEXALO_PYODIDE_DATA_DIR ${CMAKE_BINARY_DIR}/share/vexalo/pyodide)
set(vexalo_pyodide_files pyodide.js pyodide.asm.js pyodide.asm.wasm python_stdlib.zip pyodide-lock.json)

set(vexalo_pyodide_outputs "")
foreach(f ${vexalo_pyodide_files})
  list(APPEND vexalo_pyodide_outputs ${VEXALO_PYODIDE_DATA_DIR}/${f})
endforeach()
# The standard library archive is written anew with each module's compiled form beside its source
# (cmake/python_stdlib_bytecode.mjs), so that a new worker does not compile them at every start.
add_custom_command(OUTPUT ${vexalo_pyodide_outputs}
  COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/copy_pyodide.sh ${VEXALO_PYODIDE_PACKAGE_DIR} ${VEXALO_PYODIDE_DATA_DIR}
    ${vexalo_pyodide_files}
  COMMAND node ${CMAKE_SOURCE_DIR}/cmake/python_stdlib_bytecode.mjs
    ${VEXALO_PYODIDE_PACKAGE_DIR}/node_modules/pyodide ${VEXALO_PYODIDE_DATA_DIR}/python_stdlib.zip
  DEPENDS ${VEXALO_PYODIDE_PACKAGE_DIR}/package-lock.json ${VEXALO_PYODIDE_PACKAGE_DIR}/package.json
    ${CMAKE_SOURCE_DIR}/cmake/copy_pyodide.sh ${CMAKE_SOURCE_DIR}/cmake/python_stdlib_bytecode.mjs
  COMMENT "Copying the Python runtime into share/vexalo/pyodide"
  VERBATIM)
add_custom_target(vexalo_python_runtime ALL DEPENDS ${vexalo_pyodide_outputs})
add_dependencies(vexalo vexalo_python_runtime)
add_dependencies(vexalo-shell-harness vexalo_python_runtime)

install(TARGETS vexalo RUNTIME DESTINATION bin)
install(FILES ${vexalo_pyodide_outputs} DESTINATION share/vexalo/pyodide)
