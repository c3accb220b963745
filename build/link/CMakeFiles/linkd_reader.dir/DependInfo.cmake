
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/link/link/linkd_reader.cpp" "link/CMakeFiles/linkd_reader.dir/linkd_reader.cpp.o" "gcc" "link/CMakeFiles/linkd_reader.dir/linkd_reader.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/link/build/link/CMakeFiles/kvx_link.dir/DependInfo.cmake"
  "/work/wt/link/build/common/CMakeFiles/kvx_common.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
