# The planted faults (tests/tool/planted_faults): for each fault of the table, a copy of the
# plug-in built at test time from patched sources with the commands that built the real one,
# which the tool's --check must fail in the fault's group; and the real plug-in, which it must
# pass. One test per copy, planted_faults.<fault>, and planted_faults.release, all labelled
# planted_faults (ctest -L planted_faults). The copies are made under planted-faults/ of this
# build, never beside the real plug-in.
#
# orvane_planted_faults(<tier: so or dll> <Ninja build of the plug-in> <its target>
#                       <the plug-in, relative to that build> <the tool's target>)
# Programs start through CMAKE_CROSSCOMPILING_EMULATOR (scripts/run-i386 or scripts/wine32).
function(orvane_planted_faults tier plugin_build plugin_target plugin_output tool_target)
  set(driver ${CMAKE_SOURCE_DIR}/tests/tool/planted_faults/planted_faults_test.py)
  set(table ${CMAKE_SOURCE_DIR}/tests/tool/planted_faults/faults.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${driver} ${table})
  execute_process(COMMAND python3 ${driver} --list ${tier}
    OUTPUT_VARIABLE faults OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  foreach(fault ${faults})
    add_test(NAME planted_faults.${fault}
      COMMAND python3 ${driver} ${tier} ${CMAKE_SOURCE_DIR} ${plugin_build} ${plugin_target} ${plugin_output}
        ${CMAKE_BINARY_DIR}/planted-faults ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${tool_target}> ${fault})
    # A copy takes a compile or two and one link, then one --check (seconds natively, up to
    # a minute under qemu-i386); the driver gives --check itself 300 s.
    set_tests_properties(planted_faults.${fault} PROPERTIES TIMEOUT 600 LABELS planted_faults
      PASS_REGULAR_EXPRESSION "planted faults \\[${tier}\\]: ${fault}: passed")
  endforeach()
endfunction()
