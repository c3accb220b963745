file(REMOVE_RECURSE
  "../lib/libkvx_common.a"
  "../lib/libkvx_common.pdb"
  "CMakeFiles/kvx_common.dir/kvx_base64.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_base64.cpp.o.d"
  "CMakeFiles/kvx_common.dir/kvx_cfgkeepd.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_cfgkeepd.cpp.o.d"
  "CMakeFiles/kvx_common.dir/kvx_clock.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_clock.cpp.o.d"
  "CMakeFiles/kvx_common.dir/kvx_daemon.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_daemon.cpp.o.d"
  "CMakeFiles/kvx_common.dir/kvx_log.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_log.cpp.o.d"
  "CMakeFiles/kvx_common.dir/kvx_login.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_login.cpp.o.d"
  "CMakeFiles/kvx_common.dir/kvx_path.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_path.cpp.o.d"
  "CMakeFiles/kvx_common.dir/kvx_pkt.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_pkt.cpp.o.d"
  "CMakeFiles/kvx_common.dir/kvx_queue.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_queue.cpp.o.d"
  "CMakeFiles/kvx_common.dir/kvx_sel.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_sel.cpp.o.d"
  "CMakeFiles/kvx_common.dir/kvx_user_lock.cpp.o"
  "CMakeFiles/kvx_common.dir/kvx_user_lock.cpp.o.d"
  "CMakeFiles/kvx_common.dir/tupleslib.cpp.o"
  "CMakeFiles/kvx_common.dir/tupleslib.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/kvx_common.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
