# Empty dependencies file for link_fuzz_replay.
# This may be replaced when dependencies are built.
