file(REMOVE_RECURSE
  "../../lib/libsim_appliance.a"
)
