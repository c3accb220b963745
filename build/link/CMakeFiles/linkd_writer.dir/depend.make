# Empty dependencies file for linkd_writer.
# This may be replaced when dependencies are built.
