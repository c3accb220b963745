file(REMOVE_RECURSE
  "../lib/libkvx_link.a"
  "../lib/libkvx_link.pdb"
  "CMakeFiles/kvx_link.dir/link_daemon.cpp.o"
  "CMakeFiles/kvx_link.dir/link_daemon.cpp.o.d"
  "CMakeFiles/kvx_link.dir/link_wire.cpp.o"
  "CMakeFiles/kvx_link.dir/link_wire.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/kvx_link.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
