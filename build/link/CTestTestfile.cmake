# CMake generated Testfile for 
# Source directory: /work/wt/link/link
# Build directory: /work/wt/link/build/link
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("fuzz")
subdirs("tests")
