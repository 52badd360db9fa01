# The HTML5 parser of the web tools.
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
target_link_libraries(vexalo_core PUBLIC PkgConfig::GUMBO)
