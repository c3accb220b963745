file(REMOVE_RECURSE
  "../../bin/sim_consmuxd"
  "../../bin/sim_consmuxd.pdb"
  "CMakeFiles/sim_consmuxd.dir/sim_consmuxd.cpp.o"
  "CMakeFiles/sim_consmuxd.dir/sim_consmuxd.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/sim_consmuxd.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
