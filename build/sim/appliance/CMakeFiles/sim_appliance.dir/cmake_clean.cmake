file(REMOVE_RECURSE
  "../../lib/libsim_appliance.a"
  "../../lib/libsim_appliance.pdb"
  "CMakeFiles/sim_appliance.dir/sim_appliance.cpp.o"
  "CMakeFiles/sim_appliance.dir/sim_appliance.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/sim_appliance.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
