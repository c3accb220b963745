# Empty dependencies file for linkd_reader.
# This may be replaced when dependencies are built.
