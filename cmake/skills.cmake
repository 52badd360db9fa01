# The plugin catalogue and its skill documents are compiled into the program: every file of
# src/skills/resources becomes one byte array of a generated source of vexalo_core.
file(GLOB VEXALO_SKILL_RESOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/skills/resources/*)
set(VEXALO_SKILL_RESOURCES_CPP ${CMAKE_BINARY_DIR}/generated/skills_resources.cpp)
add_custom_command(
  OUTPUT ${VEXALO_SKILL_RESOURCES_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${VEXALO_SKILL_RESOURCES_CPP} -DDIR=${CMAKE_SOURCE_DIR}/src/skills/resources
          -P ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_skills.cmake
  DEPENDS ${VEXALO_SKILL_RESOURCES} ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_skills.cmake
  COMMENT "Embedding skill resources"
  VERBATIM)
target_sources(vexalo_core PRIVATE ${VEXALO_SKILL_RESOURCES_CPP})
