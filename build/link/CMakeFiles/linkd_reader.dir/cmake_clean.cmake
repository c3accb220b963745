file(REMOVE_RECURSE
  "../bin/linkd_reader"
  "../bin/linkd_reader.pdb"
  "CMakeFiles/linkd_reader.dir/linkd_reader.cpp.o"
  "CMakeFiles/linkd_reader.dir/linkd_reader.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/linkd_reader.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
