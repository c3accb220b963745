file(REMOVE_RECURSE
  "../lib/libkvx_link.a"
)
