# Shared helpers for the project's targets.
include(GoogleTest)

set(TESK_WARNINGS -Wall -Wextra)
# The CI build turns every warning into an error.
option(TESK_WERROR "Treat warnings in the project's own code as errors" OFF)
if(TESK_WERROR)
  list(APPEND TESK_WARNINGS -Werror)
endif()

# Adds every direct subfolder of DIR that has a CMakeLists.txt.
function(tesk_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

function(tesk_add_optional_subdirectory dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory("${dir}")
  endif()
endfunction()

# tesk_library(NAME name DIRS d1 [d2 ...] [OPTIONAL_DIRS o1 ...] [RECURSE] [DEPS t1 ...])
# A static library of the .cpp files in the given folders (relative to the
# calling CMakeLists.txt). Headers are included by path from Sources/.
# Every folder in DIRS must exist; OPTIONAL_DIRS are the folders another
# area of work adds to the library, taken once they exist.
function(tesk_library)
  cmake_parse_arguments(ARG "RECURSE" "NAME" "DIRS;OPTIONAL_DIRS;DEPS;EXCLUDE" ${ARGN})
  foreach(d IN LISTS ARG_DIRS)
    if(NOT IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${d}")
      message(FATAL_ERROR "${ARG_NAME}: folder ${d} does not exist")
    endif()
  endforeach()
  foreach(d IN LISTS ARG_OPTIONAL_DIRS)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${d}")
      list(APPEND ARG_DIRS "${d}")
    endif()
  endforeach()
  set(srcs)
  foreach(d IN LISTS ARG_DIRS)
    if(ARG_RECURSE)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp")
    else()
      file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp")
    endif()
    list(APPEND srcs ${found})
  endforeach()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${ARG_NAME} STATIC ${srcs})
    target_include_directories(${ARG_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/Sources")
    target_compile_options(${ARG_NAME} PRIVATE ${TESK_WARNINGS})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE "${PROJECT_SOURCE_DIR}/Sources")
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# tesk_test(NAME name DIRS d1 ... [DEPS t1 ...] [PROGRAMS p1 ...])
# PROGRAMS are built before the test binary, for tests that start them.
# One GoogleTest binary, registered with CTest test by test. Tests find the
# build's application bundle and the source tree through these definitions.
function(tesk_test)
  cmake_parse_arguments(ARG "" "NAME" "DIRS;DEPS;PROGRAMS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp")
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${ARG_NAME} ${srcs})
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/Sources" "${PROJECT_SOURCE_DIR}/Tests")
  target_compile_options(${ARG_NAME} PRIVATE ${TESK_WARNINGS})
  target_compile_definitions(${ARG_NAME} PRIVATE
    TESK_APP_BUNDLE="${TESK_APP_BUNDLE}"
    TESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(ARG_PROGRAMS)
    add_dependencies(${ARG_NAME} ${ARG_PROGRAMS})
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# tesk_program(NAME target OUTPUT_NAME name DIR outdir SOURCES ... DEPS ...)
function(tesk_program)
  cmake_parse_arguments(ARG "" "NAME;OUTPUT_NAME;DIR" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/Sources")
  target_compile_options(${ARG_NAME} PRIVATE ${TESK_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} Threads::Threads)
  set_target_properties(${ARG_NAME} PROPERTIES
    OUTPUT_NAME "${ARG_OUTPUT_NAME}"
    RUNTIME_OUTPUT_DIRECTORY "${ARG_DIR}")
endfunction()
