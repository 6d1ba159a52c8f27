# libboundscheck: use the system's library when it is installed, otherwise the
# project's own implementation of the four functions the daemon calls.
find_path(BOUNDSCHECK_INCLUDE_DIR securec.h PATH_SUFFIXES boundscheck securec)
find_library(BOUNDSCHECK_LIBRARY boundscheck)

if(BOUNDSCHECK_INCLUDE_DIR AND BOUNDSCHECK_LIBRARY)
  message(STATUS "libboundscheck: using the system library ${BOUNDSCHECK_LIBRARY}")
  add_library(vaskor_bounds INTERFACE)
  target_include_directories(vaskor_bounds INTERFACE ${BOUNDSCHECK_INCLUDE_DIR})
  target_link_libraries(vaskor_bounds INTERFACE ${BOUNDSCHECK_LIBRARY})
  set(VASKOR_OWN_BOUNDS OFF)
else()
  message(STATUS "libboundscheck: not installed, building the project's own bounds/ layer")
  add_subdirectory(${PROJECT_SOURCE_DIR}/bounds)
  set(VASKOR_OWN_BOUNDS ON)
endif()
