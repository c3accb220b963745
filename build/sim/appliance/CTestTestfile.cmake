# CMake generated Testfile for 
# Source directory: /work/wt/link/sim/appliance
# Build directory: /work/wt/link/build/sim/appliance
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
