# CMake generated Testfile for 
# Source directory: /work/wt/link
# Build directory: /work/wt/link/build
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("common")
subdirs("qvcrypt")
subdirs("skmd/drm")
subdirs("link")
subdirs("telod")
subdirs("utils")
subdirs("sim")
subdirs("tests/harness")
subdirs("bench")
