# CMake generated Testfile for 
# Source directory: /work/wt/link/link/fuzz
# Build directory: /work/wt/link/build/link/fuzz
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[link_fuzz_replay]=] "/work/wt/link/build/bin/link_fuzz_replay" "/work/wt/link/link/fuzz/corpus")
set_tests_properties([=[link_fuzz_replay]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/link/link/fuzz/CMakeLists.txt;20;add_test;/work/wt/link/link/fuzz/CMakeLists.txt;0;")
