file(REMOVE_RECURSE
  "../../bin/link_fuzz_replay"
  "../../bin/link_fuzz_replay.pdb"
  "CMakeFiles/link_fuzz_replay.dir/link_fuzz.cpp.o"
  "CMakeFiles/link_fuzz_replay.dir/link_fuzz.cpp.o.d"
  "CMakeFiles/link_fuzz_replay.dir/link_fuzz_replay.cpp.o"
  "CMakeFiles/link_fuzz_replay.dir/link_fuzz_replay.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/link_fuzz_replay.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
