# CMake generated Testfile for 
# Source directory: /work/wt/link/common
# Build directory: /work/wt/link/build/common
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("fuzz")
subdirs("tests")
