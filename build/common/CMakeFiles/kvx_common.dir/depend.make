# Empty dependencies file for kvx_common.
# This may be replaced when dependencies are built.
