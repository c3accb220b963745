file(REMOVE_RECURSE
  "../bin/bench_queue"
  "../bin/bench_queue.pdb"
  "CMakeFiles/bench_queue.dir/queue.cpp.o"
  "CMakeFiles/bench_queue.dir/queue.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/bench_queue.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
