# CMake generated Testfile for 
# Source directory: /work/wt/link/sim/consmuxd
# Build directory: /work/wt/link/build/sim/consmuxd
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
