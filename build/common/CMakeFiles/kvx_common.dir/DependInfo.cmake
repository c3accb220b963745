
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/link/common/kvx_clock.cpp" "common/CMakeFiles/kvx_common.dir/kvx_clock.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_clock.cpp.o.d"
  "/work/wt/link/common/kvx_daemon.cpp" "common/CMakeFiles/kvx_common.dir/kvx_daemon.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_daemon.cpp.o.d"
  "/work/wt/link/common/kvx_log.cpp" "common/CMakeFiles/kvx_common.dir/kvx_log.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_log.cpp.o.d"
  "/work/wt/link/common/kvx_path.cpp" "common/CMakeFiles/kvx_common.dir/kvx_path.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_path.cpp.o.d"
  "/work/wt/link/common/kvx_pkt.cpp" "common/CMakeFiles/kvx_common.dir/kvx_pkt.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_pkt.cpp.o.d"
  "/work/wt/link/common/kvx_queue.cpp" "common/CMakeFiles/kvx_common.dir/kvx_queue.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_queue.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
