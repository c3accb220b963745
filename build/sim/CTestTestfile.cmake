# CMake generated Testfile for 
# Source directory: /work/wt/link/sim
# Build directory: /work/wt/link/build/sim
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("syslog_capture")
subdirs("journal")
subdirs("evlogd")
subdirs("cfgkeepd")
subdirs("fw_printenv")
subdirs("telo")
subdirs("appliance")
subdirs("consmuxd")
