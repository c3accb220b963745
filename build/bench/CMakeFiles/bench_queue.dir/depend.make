# Empty dependencies file for bench_queue.
# This may be replaced when dependencies are built.
