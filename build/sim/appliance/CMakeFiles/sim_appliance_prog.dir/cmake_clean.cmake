file(REMOVE_RECURSE
  "../../bin/sim_appliance"
  "../../bin/sim_appliance.pdb"
  "CMakeFiles/sim_appliance_prog.dir/sim_appliance_main.cpp.o"
  "CMakeFiles/sim_appliance_prog.dir/sim_appliance_main.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/sim_appliance_prog.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
