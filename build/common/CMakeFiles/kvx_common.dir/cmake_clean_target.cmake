file(REMOVE_RECURSE
  "../lib/libkvx_common.a"
)
