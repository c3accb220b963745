# Empty dependencies file for sim_appliance_prog.
# This may be replaced when dependencies are built.
