# Empty dependencies file for kvx_link.
# This may be replaced when dependencies are built.
