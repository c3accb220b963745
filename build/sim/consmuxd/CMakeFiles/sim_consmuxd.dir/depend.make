# Empty dependencies file for sim_consmuxd.
# This may be replaced when dependencies are built.
