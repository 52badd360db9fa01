# Unity batches: the C++ files of every target except the third-party JavaScript engine are
# compiled a few at a time as one translation unit. A batch pays once for what each file would pay
# on its own: the headers, and the JSON and standard-library template code every file instantiates
# again. A batch only ever holds files of one folder, so adding a file reshuffles the batches of its
# own folder and of no other. Names with internal linkage (anonymous namespace, `static`) therefore
# have to be distinct within a folder: a second definition is an error, but a second function of
# the same name with other parameters would silently join the overload set of the files after it.
#
# -DVEXALO_UNITY_BUILD=OFF compiles every file on its own (each file must keep compiling that way).

function(vexalo_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  # Pass 1: the batchable sources of each folder. Generated files and files with their own compile
  # settings are compiled alone.
  set(folders "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${target_dir} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
    get_source_file_property(definitions ${path} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    get_source_file_property(skip ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(generated OR definitions OR skip)
      continue()
    endif()
    cmake_path(GET path PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED files_${key})
      list(APPEND folders ${key})
      set(folder_${key} ${folder})
    endif()
    list(APPEND files_${key} ${path})
  endforeach()
  # Pass 2: each folder's files in name order, cut into batches of nearly equal size.
  foreach(key IN LISTS folders)
    list(SORT files_${key})
    list(LENGTH files_${key} count)
    if(count LESS 2)
      continue()
    endif()
    math(EXPR batches "(${count} + ${VEXALO_UNITY_BATCH_SIZE} - 1) / ${VEXALO_UNITY_BATCH_SIZE}")
    cmake_path(RELATIVE_PATH folder_${key} BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
    string(MAKE_C_IDENTIFIER "${rel}" group)
    set(index 0)
    foreach(path IN LISTS files_${key})
      math(EXPR batch "${index} * ${batches} / ${count}")
      set_source_files_properties(${path} TARGET_DIRECTORY ${target}
        PROPERTIES UNITY_GROUP "${group}_${batch}")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC warns about a class with linkage deriving from a type of an anonymous namespace unless both
  # are in the main file; in a batch every test file counts as an included one, so each TEST_F on a
  # fixture of the file's anonymous namespace would warn. The test names are unique per executable.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND target MATCHES "^test_")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Runs once every folder of the tree has defined its targets.
function(vexalo_apply_unity_batches)
  if(NOT VEXALO_UNITY_BUILD)
    return()
  endif()
  get_property(subdirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir ${CMAKE_SOURCE_DIR} ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      # Third-party C (the sandbox's JavaScript engine) keeps its own files apart.
      if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" AND NOT target STREQUAL "vexalo_quickjs")
        vexalo_unity_batches(${target})
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vexalo_apply_unity_batches)
