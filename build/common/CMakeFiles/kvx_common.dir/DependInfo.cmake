
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/link/common/kvx_base64.cpp" "common/CMakeFiles/kvx_common.dir/kvx_base64.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_base64.cpp.o.d"
  "/work/wt/link/common/kvx_cfgkeepd.cpp" "common/CMakeFiles/kvx_common.dir/kvx_cfgkeepd.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_cfgkeepd.cpp.o.d"
  "/work/wt/link/common/kvx_clock.cpp" "common/CMakeFiles/kvx_common.dir/kvx_clock.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_clock.cpp.o.d"
  "/work/wt/link/common/kvx_daemon.cpp" "common/CMakeFiles/kvx_common.dir/kvx_daemon.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_daemon.cpp.o.d"
  "/work/wt/link/common/kvx_log.cpp" "common/CMakeFiles/kvx_common.dir/kvx_log.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_log.cpp.o.d"
  "/work/wt/link/common/kvx_login.cpp" "common/CMakeFiles/kvx_common.dir/kvx_login.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_login.cpp.o.d"
  "/work/wt/link/common/kvx_path.cpp" "common/CMakeFiles/kvx_common.dir/kvx_path.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_path.cpp.o.d"
  "/work/wt/link/common/kvx_pkt.cpp" "common/CMakeFiles/kvx_common.dir/kvx_pkt.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_pkt.cpp.o.d"
  "/work/wt/link/common/kvx_queue.cpp" "common/CMakeFiles/kvx_common.dir/kvx_queue.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_queue.cpp.o.d"
  "/work/wt/link/common/kvx_sel.cpp" "common/CMakeFiles/kvx_common.dir/kvx_sel.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_sel.cpp.o.d"
  "/work/wt/link/common/kvx_user_lock.cpp" "common/CMakeFiles/kvx_common.dir/kvx_user_lock.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/kvx_user_lock.cpp.o.d"
  "/work/wt/link/common/tupleslib.cpp" "common/CMakeFiles/kvx_common.dir/tupleslib.cpp.o" "gcc" "common/CMakeFiles/kvx_common.dir/tupleslib.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
