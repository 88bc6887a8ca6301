# Stand-in plug-ins for the tool's test, each wrong in one way the real one is not
# (tests/tool/stand_in_plugin.cpp): a handshake answering another version, a command that
# leaves a block larger than its array, and the hostile ones: a command that hangs, crashes
# in one of five ways, does nothing or claims an array of 0x0FFFFFFF elements. The test
# finds stand-in NAME at ORVANE_<NAME>_PLUGIN. Each build makes one plug-in file per entry,
# NAME|DEFINITION, the definition choosing its fault.
set(ORVANE_STAND_INS
  "wrong_version|ORVANE_STAND_IN_VERSION=0x1300" "oversized|ORVANE_STAND_IN_OVERSIZED"
  "hangs|ORVANE_STAND_IN_HANGS" "overflows_stack|ORVANE_STAND_IN_OVERFLOWS_STACK"
  "breakpoint|ORVANE_STAND_IN_BREAKPOINT" "raises|ORVANE_STAND_IN_RAISES"
  "does_nothing|ORVANE_STAND_IN_DOES_NOTHING" "crashes|ORVANE_STAND_IN_CRASHES"
  "huge_array|ORVANE_STAND_IN_HUGE_ARRAY")
