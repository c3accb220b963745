file(REMOVE_RECURSE
  "../bin/linkd_writer"
  "../bin/linkd_writer.pdb"
  "CMakeFiles/linkd_writer.dir/linkd_writer.cpp.o"
  "CMakeFiles/linkd_writer.dir/linkd_writer.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/linkd_writer.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
