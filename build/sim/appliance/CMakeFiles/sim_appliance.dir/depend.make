# Empty dependencies file for sim_appliance.
# This may be replaced when dependencies are built.
