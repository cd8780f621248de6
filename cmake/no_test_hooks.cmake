# The test hooks must not reach a program users run: PROGRAM's symbols
# (from NM, demangled) may name none of them. CONTROL, when given, is a
# build with the hooks, which must name every one, so that a symbol table
# this check cannot read (a stripped program, a tool that prints nothing)
# fails instead of passing.
#
#   cmake -DNM=<nm> -DPROGRAM=<kaldoc> [-DCONTROL=<kaldoc_tests>] -P no_test_hooks.cmake
foreach(var NM PROGRAM)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "no_test_hooks.cmake needs -D${var}=...")
    endif()
endforeach()

set(hooks fail_operation signal_at_operation operations_done trace_operations)

# The demangled names of `file`'s symbols, in `out`.
function(symbols file out)
    execute_process(COMMAND "${NM}" -C "${file}" RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${NM} -C ${file} failed: ${err}")
    endif()
    # Any program of ours defines something in namespace kaldoc.
    if(NOT text MATCHES "kaldoc::")
        message(FATAL_ERROR "${file}: no kaldoc symbols in its table; cannot tell whether hooks are in it")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

symbols("${PROGRAM}" program_symbols)
foreach(hook IN LISTS hooks)
    if(program_symbols MATCHES "kaldoc::${hook}\\(")
        message(FATAL_ERROR "${PROGRAM}: has the test hook ${hook}")
    endif()
endforeach()

if(DEFINED CONTROL AND NOT CONTROL STREQUAL "")
    symbols("${CONTROL}" control_symbols)
    foreach(hook IN LISTS hooks)
        if(NOT control_symbols MATCHES "kaldoc::${hook}\\(")
            message(FATAL_ERROR "${CONTROL}: lacks the test hook ${hook}, so this check cannot see hooks")
        endif()
    endforeach()
endif()
message(STATUS "${PROGRAM}: no test hooks")
